#!/bin/sh
# Configures and builds everything (the interpreter, kvxrun, kvxpack, tests)
# into BUILD_DIR (default: build/ beside this script's parent).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVX_BUILD_DIR:-$root/build}
sh "$root/scripts/deps.sh" "$@"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" -j "$(nproc)"
