#!/bin/sh
# Builds everything and runs every test: the unit, end-to-end and interpreter
# core tests; the same unit and end-to-end tests against a build of the
# launcher with AddressSanitizer and UBSan; and each fuzz target briefly.
#   KVX_TEST_QUICK=1      only the first group (no sanitizer build, no fuzzing)
#   KVX_FUZZ_SECONDS      seconds per fuzz target (default 20)
# Arguments go to the first ctest run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVX_BUILD_DIR:-$root/build}
sh "$root/scripts/build.sh"

failed=
(cd "$build" && ctest --output-on-failure -j "$(nproc)" "$@") || failed="$failed tests"
if [ "${KVX_TEST_QUICK:-0}" != 1 ]; then
    KVX_BUILD_DIR=$build sh "$root/scripts/sanitize.sh" || failed="$failed sanitizer-tests"
    sh "$root/fuzz/run" "${KVX_FUZZ_SECONDS:-20}" || failed="$failed fuzzing"
fi
if [ -n "$failed" ]; then
    echo "kvx: FAILED:$failed" >&2
    exit 1
fi
echo "kvx: every test passed"
