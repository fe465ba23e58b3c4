#!/usr/bin/env bash
# Builds the Debian package build/package/keldora-client_<version>_<arch>.deb from the optimised
# programs (preset dev, RelWithDebInfo, installed stripped): cmake --install into a staging
# root, the man pages compressed, the maintainer scripts from packaging/debian, and the
# dependencies on shared libraries found by dpkg-shlibdeps.
#
#   scripts/package.sh [--no-build]     --no-build: package what build/dev holds
set -euo pipefail
repo=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
cd "$repo"

build=1
for a in "$@"; do
    case $a in
        --no-build) build= ;;
        *) echo "usage: $0 [--no-build]" >&2; exit 2 ;;
    esac
done

# The version the client reports of itself.
version=$(sed -n 's/.*kVersionMajor = \([0-9]*\), kVersionMinor = \([0-9]*\), kVersionPatch = \([0-9]*\).*/\1.\2.\3/p' \
    client/app/client_state.h)
[ -n "$version" ] || { echo "package: no version in client/app/client_state.h" >&2; exit 1; }
arch=$(dpkg --print-architecture)
out=build/package
# The layout dpkg-shlibdeps knows: the package's tree in debian/<package> beside debian/control.
stage=$out/debian/keldora-client
deb=$out/keldora-client_${version}_${arch}.deb

if [ -n "$build" ]; then
    cmake --preset dev >/dev/null
    cmake --build --preset dev
fi

rm -rf "$out/debian"
mkdir -p "$stage/DEBIAN"
stage=$(cd "$stage" && pwd)
DESTDIR="$stage" cmake --install build/dev --prefix /usr --strip >"$out/install.log"

# Man pages compressed as the policy wants them (no time stamp, so the package is reproducible).
find "$stage/usr/share/man" -type f -name '*.[18]' -exec gzip -9n {} +

doc=$stage/usr/share/doc/keldora-client
install -d "$doc"
install -m 0644 packaging/debian/copyright "$doc/copyright"
{
    echo "keldora-client ($version) unstable; urgency=medium"
    echo
    echo "  * Release $version."
    echo
    echo " -- KELDORA desktop team <desktop@keldora.invalid>  $(date -R -d @"$(git log -1 --format=%ct 2>/dev/null || echo 0)")"
} | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

# Every ELF file of the package: its libraries become the dependencies. Our own private
# libraries (libcontacts.so beside zorvclient) are found in the staging root.
mapfile -t elves < <(find "$stage" -type f -exec sh -c \
    'for f; do [ "$(head -c 4 "$f" | od -An -c | tr -d " ")" = "177ELF" ] && echo "$f"; done' sh {} +)
printf 'Source: keldora-client\n\nPackage: keldora-client\nArchitecture: any\n' \
    >"$out/debian/control"
shlibs=$(cd "$out" && dpkg-shlibdeps -O --ignore-missing-info "${elves[@]}" |
    sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
    -e "s/@SHLIBS@/$shlibs/" packaging/debian/control.in >"$stage/DEBIAN/control"
for script in postinst prerm postrm; do
    # The shared part goes in where the marker stands.
    awk -v common=packaging/debian/common.sh \
        '$0 == "#COMMON#" { while ((getline l < common) > 0) if (l !~ /^# Shared by/) print l; next }
         { print }' "packaging/debian/$script" >"$stage/DEBIAN/$script"
    chmod 0755 "$stage/DEBIAN/$script"
done
(cd "$stage" && find etc -type f | sed 's|^|/|') >"$stage/DEBIAN/conffiles"
# libkeldora-fax.so lies in the linker's path.
echo "activate-noawait ldconfig" >"$stage/DEBIAN/triggers"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/triggers" \
    "$stage/DEBIAN/md5sums"

dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package: $deb"
echo "package: Depends: $(dpkg-deb -f "$deb" Depends)"
