#!/bin/sh
# Builds everything, then packs and runs the example program.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sh "$root/scripts/build.sh"
exec sh "$root/examples/run.sh"
