#!/bin/sh
# Fetch the pristine interpreter source tarball into a download cache.
#
# The tarball comes from the `perl` source package of Debian's archive. We
# derive deb-src entries from this machine's own apt sources and run apt in a
# private configuration/state directory, so the system's apt setup is left
# untouched. The checksum is verified on every call, cached or not.
#
# usage: fetch-source.sh CACHE_DIR
set -eu

TARBALL=perl_5.36.0.orig.tar.xz
SHA256=0f386dccbee8e26286404b2cca144e1005be65477979beb9b1ba272d4819bcf0

cache=${1:?usage: fetch-source.sh CACHE_DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

verify() {
    echo "$SHA256  $1" | sha256sum -c --status -
}

if [ -f "$cache/$TARBALL" ]; then
    if verify "$cache/$TARBALL"; then
        echo "perl source: using cached $cache/$TARBALL"
        exit 0
    fi
    echo "perl source: cached $cache/$TARBALL has a wrong checksum; fetching again" >&2
    rm -f "$cache/$TARBALL"
fi

apt_dir="$cache/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/etc/sources.list.d" "$apt_dir/etc/preferences.d" \
         "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/work"
: > "$apt_dir/state/status"
src_list="$apt_dir/etc/sources.list"
: > "$src_list"

# One-line sources: turn every "deb" line into a "deb-src" line.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' "$f" >> "$src_list"
done
# deb822 sources: copy each stanza whose Types include deb, as deb-src.
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
        function flush() {
            if (is_deb && uris != "" && enabled != "no") {
                print "Types: deb-src"; print "URIs: " uris; print "Suites: " suites
                if (comps != "") print "Components: " comps
                if (signed != "") print "Signed-By: " signed
                print ""
            }
            is_deb = 0; uris = ""; suites = ""; comps = ""; signed = ""; enabled = ""
        }
        /^[[:space:]]*$/ { flush(); next }
        /^#/ { next }
        tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") is_deb = 1; next }
        tolower($1) == "uris:" { $1 = ""; uris = substr($0, 2); next }
        tolower($1) == "suites:" { $1 = ""; suites = substr($0, 2); next }
        tolower($1) == "components:" { $1 = ""; comps = substr($0, 2); next }
        tolower($1) == "signed-by:" { $1 = ""; signed = substr($0, 2); next }
        tolower($1) == "enabled:" { enabled = tolower($2); next }
        END { flush() }
    ' "$f" > "$apt_dir/etc/sources.list.d/$(basename "$f")"
done

if [ ! -s "$src_list" ] && ! ls "$apt_dir/etc/sources.list.d/"*.sources >/dev/null 2>&1; then
    echo "perl source: no apt sources found on this machine to derive deb-src entries from" >&2
    exit 1
fi

set -- -o Dir::Etc="$apt_dir/etc" -o Dir::Etc::sourcelist="$src_list" \
       -o Dir::Etc::sourceparts="$apt_dir/etc/sources.list.d" \
       -o Dir::Etc::preferencesparts="$apt_dir/etc/preferences.d" \
       -o Dir::State="$apt_dir/state" -o Dir::State::status="$apt_dir/state/status" \
       -o Dir::Cache="$apt_dir/cache" -o Debug::NoLocking=1 \
       -o APT::Sandbox::User=root -o Acquire::Retries=3

if ! apt-get "$@" -q update >"$apt_dir/update.log" 2>&1; then
    cat "$apt_dir/update.log" >&2
    echo "perl source: cannot read the package lists of the deb-src entries (see above)" >&2
    exit 1
fi
# Every Debian revision of 5.36.0 carries the same upstream tarball, and not
# every mirror serves every revision's source, so try each known revision.
versions=$(apt-cache "$@" showsrc perl 2>/dev/null | sed -n 's/^Version: \(5\.36\.0-.*\)/\1/p' | sort -u)
fetched=
: > "$apt_dir/source.log"
for v in $versions; do
    if (cd "$apt_dir/work" && apt-get "$@" -q source --download-only "perl=$v") >>"$apt_dir/source.log" 2>&1 \
        && [ -f "$apt_dir/work/$TARBALL" ]; then
        fetched=$v
        break
    fi
done
if [ -z "$fetched" ]; then
    cat "$apt_dir/source.log" >&2
    echo "perl source: cannot download the source package 'perl' 5.36.0 (versions tried: ${versions:-none})" >&2
    exit 1
fi
if [ ! -f "$apt_dir/work/$TARBALL" ]; then
    echo "perl source: the source package did not contain $TARBALL" >&2
    exit 1
fi
if ! verify "$apt_dir/work/$TARBALL"; then
    echo "perl source: $TARBALL has a wrong sha256 checksum (expected $SHA256)" >&2
    exit 1
fi
mv "$apt_dir/work/$TARBALL" "$cache/$TARBALL"
rm -rf "$apt_dir"
echo "perl source: fetched $cache/$TARBALL"
