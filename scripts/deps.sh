#!/bin/sh
# Installs the Debian packages that building and testing kvx need, when any
# of them is missing. Run as root, or with sudo available.
set -eu

packages="build-essential cmake ninja-build libgtest-dev libcrypt-dev patch xz-utils ca-certificates"
if [ "${1:-}" = "--bench" ]; then
    packages="$packages time"
fi
if [ "${1:-}" = "--fuzz" ]; then
    packages="$packages clang libclang-rt-14-dev"
fi
if [ "${1:-}" = "--valgrind" ]; then
    packages="$packages valgrind"
fi

missing=
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "kvx: installing$missing"
if [ "$(id -u)" -eq 0 ]; then
    SUDO=
else
    SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends $missing
