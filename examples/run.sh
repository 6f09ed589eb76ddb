#!/bin/sh
# Packs the showcase example with the built kvxpack and runs it from another
# directory. KVX_BUILD_DIR names the build tree (default: build/).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVX_BUILD_DIR:-$root/build}
out=$(mktemp -d "${TMPDIR:-/tmp}/kvx-example.XXXXXX")
trap 'rm -rf "$out"' EXIT

"$build/tools/kvxpack" "$root/examples/showcase/showcase.pl" \
    -a "$root/examples/showcase/greeting.txt" -o "$out/showcase"
members=$("$build/tools/kvxpack" --list "$out/showcase" |
    awk -F '\t' 'NR > 1 && NF == 5 && $2 != "runtime" && $2 != "record"' | wc -l)
echo "packed $out/showcase: $members members (kvxpack --list shows them)"
echo
cd /
"$out/showcase" one two
