#!/bin/sh
# Runs three packed programs under valgrind memcheck: hello world, the
# forty-module program and one that loads modules from several interpreter
# threads. Fails on any invalid read or write (or use of uninitialised
# memory); lists the definite leaks, which may only be memory that is kept
# for the whole process.
#   KVX_BUILD_DIR      the build to use (default: build; built when missing,
#                      with KVX_PERL_PREBUILT when that is set)
#   KVX_VALGRIND_OUT   where programs and logs go (default: BUILD/valgrind)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVX_BUILD_DIR:-$root/build}
out=${KVX_VALGRIND_OUT:-$build/valgrind}

sh "$root/scripts/deps.sh" --valgrind
if [ ! -x "$build/launcher/kvxrun" ] || [ ! -x "$build/tools/kvxpack" ]; then
    if [ ! -f "$build/CMakeCache.txt" ] && [ -n "${KVX_PERL_PREBUILT:-}" ]; then
        cmake -S "$root" -B "$build" -G Ninja -DKVX_PERL_PREBUILT="$KVX_PERL_PREBUILT"
    fi
    KVX_BUILD_DIR=$build sh "$root/scripts/build.sh"
fi
stage=$(sed -n 's/^KVX_PERL_PREBUILT:PATH=//p' "$build/CMakeCache.txt")
[ -n "$stage" ] || stage=$build/perl/stage
pack() { "$build/tools/kvxpack" --runtime "$build/launcher/kvxrun" --perl-lib "$stage/lib" "$@"; }

rm -rf "$out"
mkdir -p "$out"
cat >"$out/hello.pl" <<'PERL'
print "hello, world\n";
PERL
cat >"$out/threads.pl" <<'PERL'
use strict;
use threads;
use threads::shared;
my $done :shared = 0;
# Each thread compiles and loads a module of its own from the archive.
my @modules = qw(Text::Wrap Text::Abbrev Text::ParseWords Text::Tabs);
my @threads = map {
    my $m = $_;
    threads->create(sub { eval "require $m; 1" or die $@; lock $done; $done++; return $m });
} @modules;
my @joined = map { $_->join } @threads;
print "threads: $done loaded (@joined)\n";
PERL
pack "$out/hello.pl" -o "$out/hello"
pack "$root/tests/e2e/fixtures/forty_modules.pl" -o "$out/forty"
pack "$out/threads.pl" -M Text::Wrap -M Text::Abbrev -M Text::ParseWords -M Text::Tabs -o "$out/threads"

failed=
for prog in hello forty threads; do
    log="$out/$prog.memcheck"
    echo "== memcheck $prog"
    status=0
    # Destruct level 2: the interpreter frees what it can at exit, so the
    # definite leaks left are the ones kept on purpose.
    PERL_DESTRUCT_LEVEL=2 KVXDIR=$out valgrind --tool=memcheck --leak-check=full \
        --show-leak-kinds=definite --num-callers=40 --log-file="$log" \
        "$out/$prog" >"$out/$prog.out" 2>&1 || status=$?
    tail -n 1 "$out/$prog.out"
    sed -n 's/^==[0-9]*== \(ERROR SUMMARY: .*\)/  \1/p; s/^==[0-9]*== *\(definitely lost: .*\)/  \1/p' "$log"
    # Each definite loss with its first frames.
    awk '/definitely lost in loss record/ { show = 1; n = 0; sub(/^==[0-9]+== +/, ""); print "  " $0; next }
         show && /^==[0-9]+== *$/ { show = 0 }
         show && n < 5 { sub(/^==[0-9]+== +/, "      "); print; n++ }' "$log"
    # Faults: invalid accesses and frees, and decisions on uninitialised
    # memory. Other reports (an overlapping copy inside an extension module)
    # are shown above in the summary and listed here, but do not fail.
    faults=$(grep -cE '== (Invalid (read|write|free)|Mismatched free|Conditional jump or move depends on uninit|Use of uninitialised|Syscall param .* uninitialised)' "$log" || true)
    grep -E '^==[0-9]+== [A-Z][a-z]+ .* (overlap|in memcpy|in strcpy)' "$log" | sed 's/^==[0-9]*== /  note: /' || true
    if [ "$status" -ne 0 ] || [ "$faults" -ne 0 ]; then
        echo "  FAILED (status $status, $faults faults, see $log)"
        failed="$failed $prog"
    fi
done
if [ -n "$failed" ]; then
    echo "valgrind: faults in:$failed"
    exit 1
fi
echo "valgrind: no invalid read or write in hello, forty, threads"
