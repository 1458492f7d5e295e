#!/usr/bin/env bash
# Builds veltrano_VERSION_ARCH.deb from a built tree: the CMake install layout under /usr, the
# Debian files of packaging/debian/, dependencies from what the programs link (dpkg-shlibdeps).
# Needs no network. Prints the package's path.
#
# Usage: build-deb.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
umask 022
build=$(cd "$1" && pwd)
output=$(mkdir -p "$2" && cd "$2" && pwd)
packaging=$(cd "$(dirname "$0")" && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { echo "build-deb: no project version in $build/CMakeCache.txt" >&2; exit 1; }
# A new version is announced in the changelog and the metainfo's releases first.
changelog_version=$(sed -n '1s/^veltrano (\([^)]*\)).*/\1/p' "$packaging/debian/changelog")
release_version=$(grep -m1 -o '<release version="[^"]*"' "$packaging/com.veltrano.vpn.metainfo.xml" | cut -d'"' -f2)
for announced in "debian/changelog:$changelog_version" "com.veltrano.vpn.metainfo.xml:$release_version"; do
  [[ ${announced#*:} == "$version" ]] ||
    { echo "build-deb: packaging/${announced%%:*} is at ${announced#*:}, the project at $version" >&2; exit 1; }
done
arch=$(dpkg --print-architecture)

stage=$(mktemp -d /tmp/veltrano-deb-XXXXXX)
trap 'rm -rf "$stage"' EXIT
# Where dpkg-shlibdeps expects a binary package's files: debian/PACKAGE.
root=$stage/debian/veltrano
DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null

doc=$root/usr/share/doc/veltrano
install -d "$doc"
install -m 644 "$packaging/debian/copyright" "$doc/copyright"
gzip -9n <"$packaging/debian/changelog" >"$doc/changelog.gz"
find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +

programs=("$root/usr/bin/veltrano" "$root/usr/lib/veltrano/tun2socks" "$root/usr/lib/veltrano/libveltrano-desktop-window.so")
for program in "${programs[@]}"; do
  [[ -f $program ]] || { echo "build-deb: $program was not installed (is it built?)" >&2; exit 1; }
done
# dpkg-shlibdeps reads a source package's debian/control and finds the package's root by its
# DEBIAN/; the window module's calls into the executable that loads it are found in no library,
# by design (warning 1 off).
install -d "$root/DEBIAN"
printf 'Source: veltrano\n\nPackage: veltrano\nArchitecture: any\n' >"$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O --warnings=2 "${programs[@]/#$stage\//}")
shlibs=${shlibs#shlibs:Depends=}

sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SHLIBS@/$shlibs/" \
    -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$root" | cut -f1)/" "$packaging/debian/control.in" >"$root/DEBIAN/control"
install -m 755 "$packaging/debian/postinst" "$packaging/debian/prerm" "$packaging/debian/postrm" "$root/DEBIAN/"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/md5sums"

deb=$output/veltrano_${version}_${arch}.deb
dpkg-deb --build --root-owner-group -Zxz "$root" "$deb" >/dev/null
echo "$deb"
