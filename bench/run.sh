#!/bin/sh
# Builds what the benchmarks need, packs the benchmark programs, times them
# side by side against the machine's own perl (alternating runs, medians) and
# prints the table of ratios.
#
#   sh bench/run.sh             # uses build/ (or KVX_BUILD_DIR)
#
# KVX_BENCH_RUNS     timed rounds of the 40-module rows (default 40; hello world
#                    gets three times as many, the 64 MiB row a quarter)
# KVX_BENCH_NO_BUILD set to 1 to use the build as it is, without building
# KVX_BENCH_KEEP     set to 1 to keep the work directory (its path is printed)
# PERL_FROM_DISK     the perl to compare with (default /usr/bin/perl)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
build=${KVX_BUILD_DIR:-$root/build}
runs=${KVX_BENCH_RUNS:-40}
sysperl=${PERL_FROM_DISK:-/usr/bin/perl}
big_bytes=67108864  # 64 MiB

sh "$root/scripts/deps.sh" --bench
if [ "${KVX_BENCH_NO_BUILD:-0}" != 1 ]; then
    [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja
    cmake --build "$build" -j "$(nproc)" --target kvxrun kvxpack kvxwriter
fi
kvxrun=$build/launcher/kvxrun
kvxpack=$build/tools/kvxpack
for f in "$kvxrun" "$kvxpack" "$build/libkvxcore.a" "$build/archive/libkvxwriter.a"; do
    [ -f "$f" ] || { echo "bench: $f is missing (build first, or unset KVX_BENCH_NO_BUILD)" >&2; exit 1; }
done
forty=$root/tests/e2e/fixtures/forty_modules.pl
[ -f "$forty" ] || { echo "bench: $forty (the 40-module program) is missing" >&2; exit 1; }

out=$(mktemp -d "${TMPDIR:-/tmp}/kvx-bench.XXXXXX")
cleanup() { [ "${KVX_BENCH_KEEP:-0}" = 1 ] && echo "bench: kept $out" >&2 || rm -rf "$out"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
# Work directories of the packed programs and cp's copy go to one place.
mkdir "$out/tmp"
KVXDIR=$out/tmp
export KVXDIR

echo "bench: building the timing helpers" >&2
cc -O2 -Wall -o "$out/alternate" "$bench/alternate.c"
c++ -std=c++17 -O2 -Wall -I"$root" -I"$build/generated" -o "$out/so_on_disk" "$bench/so_on_disk.cpp" \
    "$build/archive/libkvxwriter.a" "$build/libkvxcore.a"

echo "bench: packing" >&2
cp "$bench/fixtures/hello.pl" "$bench/fixtures/bundled.pl" "$out/"
cp "$forty" "$out/forty.pl"
cd "$out"
libdir=$("$kvxpack" -v hello.pl -o hello 2>&1 | sed -n 's/^.*runtime .*, library tree \(.*\)$/\1/p' | head -n 1)
[ -d "$libdir" ] || { echo "bench: cannot tell kvxpack's library tree (got '$libdir')" >&2; exit 1; }
"$kvxpack" forty.pl -o forty
"$out/so_on_disk" forty "$kvxrun" "$libdir" forty_disk >&2

# 5,000 small modules, packed with -M beside the forty-module program.
mkdir -p pad/Bench/Pad
pad_args=$("$sysperl" -e '
    for my $i (1 .. 5000) {
        my $m = sprintf "M%04d", $i;
        open my $fh, ">", "pad/Bench/Pad/$m.pm" or die "$!\n";
        print $fh "package Bench::Pad::$m;\n1;\n";
        print "-M Bench::Pad::$m ";
    }')
# shellcheck disable=SC2086 # the words of pad_args are meant to be split
"$kvxpack" forty.pl -I pad $pad_args -o forty_pad

head -c $big_bytes /dev/urandom >big.bin
"$kvxpack" bundled.pl -a big.bin -o bundled

# Every program must run right before it is timed.
check() {
    what=$1; shift
    "$@" >check.out 2>&1 || { echo "bench: $what failed:" >&2; cat check.out >&2; exit 1; }
}
check "perl hello.pl" "$sysperl" hello.pl
check "hello" ./hello
check "perl forty.pl" "$sysperl" forty.pl
for p in forty forty_disk forty_pad; do
    check "$p" "./$p" --shared-objects
    grep -q '40 checked, 40 ok' check.out || { echo "bench: $p: not every module works" >&2; cat check.out >&2; exit 1; }
done
./forty_disk --shared-objects | grep -q "shared object: $libdir/" ||
    { echo "bench: forty_disk does not load its shared objects from $libdir" >&2; exit 1; }
check "bundled" ./bundled $big_bytes
[ -z "$(ls tmp)" ] || { echo "bench: a work directory was left in $out/tmp" >&2; exit 1; }

pp_rows=
if command -v pp >/dev/null 2>&1; then
    echo "bench: packing with pp for reference" >&2
    pp -o hello_pp hello.pl && pp -o forty_pp forty.pl && pp_rows=1
fi

echo "bench: timing ($runs rounds; a few minutes)" >&2
a=$out/alternate
set -- perl_hello "$sysperl" hello.pl @@ hello ./hello
[ -n "$pp_rows" ] && set -- "$@" @@ pp_hello ./hello_pp
"$a" $((runs * 3)) 3 "$@" >times_hello.txt  # cheap: more rounds
set -- perl_forty "$sysperl" forty.pl @@ forty ./forty @@ forty_disk ./forty_disk @@ forty_pad ./forty_pad
[ -n "$pp_rows" ] && set -- "$@" @@ pp_forty ./forty_pp
"$a" "$runs" 2 "$@" >times_forty.txt
# cp's copy is removed in the same timed run, as the packed program deletes
# its work directory before it exits.
"$a" $(( (runs + 3) / 4 )) 1 bundled ./bundled $big_bytes @@ cp /bin/cp big.bin tmp/copy.bin + /bin/rm tmp/copy.bin \
    @@ hello ./hello >times_big.txt

echo "bench: peak memory" >&2
rss() { echo "$1 /usr/bin/time -f %M -a -o rss_$1.txt"; }
# shellcheck disable=SC2046
"$a" 7 0 $(rss perl_hello) "$sysperl" hello.pl @@ $(rss hello) ./hello \
    @@ $(rss perl_forty) "$sysperl" forty.pl @@ $(rss forty) ./forty >/dev/null

sizes="hello=$(stat -c %s hello) forty=$(stat -c %s forty) forty_pad=$(stat -c %s forty_pad) kvxrun=$(stat -c %s "$kvxrun")"
members="forty=$("$kvxpack" --list forty | grep -c .) forty_pad=$("$kvxpack" --list forty_pad | grep -c .)"
"$sysperl" "$bench/report.pl" "$out" "$big_bytes" "$sizes" "$members"
