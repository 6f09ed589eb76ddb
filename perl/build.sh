#!/bin/sh
# Unpack, patch, configure, build and stage the interpreter.
#
# usage: build.sh TARBALL PATCH_DIR BUILD_DIR STAGE_DIR JOBS
#
# The result in STAGE_DIR is one flat library tree (pure-Perl modules and
# auto/.../*.so of every core extension) in STAGE_DIR/lib, with the static
# libperl.a and the headers in STAGE_DIR/lib/CORE.
set -eu

tarball=$1 patches=$2 build=$3 stage=$4 jobs=${5:-2}
src="$build/perl-5.36.0"

rm -rf "$src" "$stage"
mkdir -p "$build"
tar -xJf "$tarball" -C "$build"
for p in "$patches"/*.patch; do
    [ -f "$p" ] || continue
    echo "perl build: applying $(basename "$p")"
    patch -d "$src" -p1 --forward --quiet < "$p"
done

cd "$src"
# Interpreter threads, 64-bit integers, position-independent code (libperl.a
# goes into an executable that exports its symbols), dynamic loading of every
# core extension, and no lookup of compiled .pmc modules.
./Configure -des \
    -Dprefix="$stage" \
    -Dprivlib="$stage/lib" -Darchlib="$stage/lib" \
    -Dsitelib="$stage/lib" -Dsitearch="$stage/lib" \
    -Dman1dir=none -Dman3dir=none -Dsiteman1dir=none -Dsiteman3dir=none \
    -Dusethreads -Duse64bitint -Dusedl -Uuseshrplib \
    -Dcc=gcc -Doptimize='-O2' \
    -Accflags='-fPIC -DPERL_DISABLE_PMC' \
    -Dcccdlflags='-fPIC' \
    -Dstatic_ext=' ' \
    -Uinstallusrbinperl -Dperladmin=root >configure.log 2>&1 \
    || { tail -40 configure.log; echo "perl build: Configure failed" >&2; exit 1; }

make -j"$jobs" >make.log 2>&1 || { tail -60 make.log; echo "perl build: make failed" >&2; exit 1; }
make install >install.log 2>&1 || { tail -40 install.log; echo "perl build: make install failed" >&2; exit 1; }
test -f "$stage/lib/CORE/libperl.a" || { echo "perl build: libperl.a missing from $stage/lib/CORE" >&2; exit 1; }
# xs_init registers DynaLoader's bootstrap: the static libperl.a carries it.
ar t "$stage/lib/CORE/libperl.a" | grep -qx DynaLoader.o || { echo "perl build: DynaLoader.o missing from libperl.a" >&2; exit 1; }
echo "perl build: staged in $stage"
