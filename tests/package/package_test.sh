#!/usr/bin/env bash
# The Debian package as `make package` builds it: its name, its files and their modes, its control
# fields, the unit, the desktop entry and metainfo as the desktop's own tools read them, and
# lintian's verdict at its default level.
#
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/vp-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$("$top/packaging/build-deb.sh" "$build" "$work") || fail "the package was not built"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $(basename "$deb") == "veltrano_${version}_$(dpkg --print-architecture).deb" ]] || fail "named $(basename "$deb")"

echo "--- files"
# mode owner path, for every file and link (directories are not listed)
expected="-rwxr-xr-x root/root ./usr/bin/veltrano
-rwxr-xr-x root/root ./usr/lib/veltrano/tun2socks
-rw-r--r-- root/root ./usr/lib/veltrano/libveltrano-desktop-window.so
-rw-r--r-- root/root ./usr/lib/systemd/system/veltrano-manager.service
-rw-r--r-- root/root ./usr/share/applications/com.veltrano.vpn.desktop
-rw-r--r-- root/root ./usr/share/metainfo/com.veltrano.vpn.metainfo.xml
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/com.veltrano.vpn.svg
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/com.veltrano.vpn.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/com.veltrano.vpn.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/64x64/apps/com.veltrano.vpn.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/com.veltrano.vpn.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/com.veltrano.vpn.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/512x512/apps/com.veltrano.vpn.png
-rw-r--r-- root/root ./usr/share/man/man1/veltrano.1.gz
-rw-r--r-- root/root ./usr/share/doc/veltrano/copyright
-rw-r--r-- root/root ./usr/share/doc/veltrano/changelog.gz"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}')
diff <(sort <<<"$expected") <(sort <<<"$actual") || fail "the package's files differ from the list (< expected, > built)"
dpkg-deb -x "$deb" "$work/root"
for size in 32 48 64 128 256 512; do
  [[ $(file -b "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/com.veltrano.vpn.png") == "PNG image data, $size x $size,"* ]] ||
    fail "the ${size}x$size icon is $(file -b "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/com.veltrano.vpn.png")"
done
# No program keeps a path of the build tree to load libraries from.
for program in usr/bin/veltrano usr/lib/veltrano/tun2socks usr/lib/veltrano/libveltrano-desktop-window.so; do
  ! readelf -d "$work/root/$program" | grep -qE 'RPATH|RUNPATH' || fail "$program has a library search path"
done

echo "--- control"
declare -A FIELD=([Package]='^veltrano$' [Version]="^$version\$" [Section]='^net$'
  [Architecture]="^$(dpkg --print-architecture)\$" [Depends]='libc6 \(>= [0-9.]+\)')
for field in "${!FIELD[@]}"; do
  value=$(dpkg-deb -f "$deb" "$field")
  [[ $value =~ ${FIELD[$field]} ]] || fail "$field is '$value'"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# What the programs link, and the programs the client and its maintainer scripts run.
for needed in libwebkit2gtk-4.1-0 libgtk-3-0 librocksdb7.8 libsodium23 libssl3 liblwip0 libsystemd0 adduser iproute2 nftables; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work" ./md5sums
(cd "$work/root" && md5sum --quiet -c "$work/md5sums") || fail "md5sums do not match the files"

echo "--- unit"
unit=$work/root/usr/lib/systemd/system/veltrano-manager.service
for line in 'ExecStart=/usr/bin/veltrano /processmanager' 'RuntimeDirectory=veltrano' 'KillMode=mixed' \
  'CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
  'ProtectHome=yes' 'PrivateTmp=yes' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
# systemd's own reading of the unit; the program it names must exist, so the unpacked one stands in.
sed "s|/usr/bin/veltrano|$work/root/usr/bin/veltrano|" "$unit" >"$work/veltrano-manager.service"
verify=$(systemd-analyze verify --man=no "$work/veltrano-manager.service" 2>&1) || fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"

echo "--- desktop entry and metainfo"
desktop-file-validate "$work/root/usr/share/applications/com.veltrano.vpn.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "$work/root/usr/share/metainfo/com.veltrano.vpn.metainfo.xml" ||
  fail "appstreamcli validate"

echo "--- lintian"
lintian --fail-on error,warning "$deb" || fail "lintian"
echo "package: all passed"
