#!/bin/sh
# Builds the runtime's own code with AddressSanitizer and UBSan (the
# interpreter itself stays uninstrumented) and runs the unit and end-to-end
# tests against it. The interpreter is not built again: the main build's
# staged one is reused; without one the main build is made first.
#   KVX_ASAN_BUILD_DIR  the sanitizer build (default: build-asan)
#   KVX_BUILD_DIR       the main build (default: build)
#   KVX_PERL_PREBUILT   a staged interpreter to use instead of the main build's
# Arguments go to ctest.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
main=${KVX_BUILD_DIR:-$root/build}
build=${KVX_ASAN_BUILD_DIR:-$root/build-asan}
stage=${KVX_PERL_PREBUILT:-$main/perl/stage}

if [ ! -f "$stage/lib/CORE/libperl.a" ]; then
    KVX_BUILD_DIR=$main sh "$root/scripts/build.sh"
fi
sh "$root/scripts/deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DKVX_SANITIZE=ON -DKVX_PERL_PREBUILT="$stage"
fi
cmake --build "$build" -j 2

# Every fault stops the program that made it, so the test sees a failure.
# The unit tests also check for leaks; kvxrun does not (its leaks are
# scripts/valgrind.sh's: the interpreter keeps memory for the process's
# life by design, see launcher/sanitizer_options.cpp).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure -j 2 -L 'unit|e2e' "$@"
