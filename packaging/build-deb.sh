#!/usr/bin/env bash
# Builds the Debian package of an already built tree:
#   packaging/build-deb.sh <build-dir> <amd64|armhf> <out-dir>
# The tree must be a "prod" build (/etc/tarnvel.json). The binary is installed
# stripped into /usr/sbin, the unit into /lib/systemd/system; the runtime
# libraries become dependencies through dpkg-shlibdeps. Prints the .deb path.
set -euo pipefail
build=$(realpath "$1"); arch=$2; out=$(realpath -m "$3")
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^set(TARNVEL_VERSION "\([^"]*\)".*/\1/p' "$src/CMakeLists.txt")
mode=$(sed -n 's/^TARNVEL_MODE:STRING=//p' "$build/CMakeCache.txt")
[ "$mode" = prod ] || { echo "build-deb: $build is a \"$mode\" build, not prod" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /usr --strip >/dev/null

gzip -9n "$stage/usr/share/man/man8/tarnvel.8"
doc="$stage/usr/share/doc/tarnvel"
install -d "$doc"
install -m 644 "$src/README.md" "$doc/README.md"
gzip -9n < "$src/packaging/debian/changelog" > "$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"
{
  cat "$src/packaging/debian/copyright"
  echo
  echo "License: OFL-1.1"
  sed -e 's/^[[:space:]]*$/./' -e 's/^/ /' "$src/node_modules/@fontsource/roboto/LICENSE"
} > "$doc/copyright"
chmod 644 "$doc/copyright"

# Shared-library dependencies of the binary, as dpkg-shlibdeps finds them.
work=$(mktemp -d)
trap 'rm -rf "$stage" "$work"' EXIT
mkdir -p "$work/debian"
printf 'Source: tarnvel\n\nPackage: tarnvel\nArchitecture: any\n' > "$work/debian/control"
case $arch in
  amd64) export DEB_HOST_ARCH=amd64 DEB_HOST_MULTIARCH=x86_64-linux-gnu ;;
  armhf) export DEB_HOST_ARCH=armhf DEB_HOST_MULTIARCH=arm-linux-gnueabihf DEB_HOST_GNU_TYPE=arm-linux-gnueabihf ;;
  *) echo "build-deb: unknown architecture $arch" >&2; exit 1 ;;
esac
shlibs=$(cd "$work" && dpkg-shlibdeps -O -e"$stage/usr/sbin/tarnvel" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
# OpenSSL is loaded when HTTPS starts and libqrencode at the first QR code,
# so the binary names neither.
loaded='libssl3 (>= 3.0.0), libqrencode4 (>= 4.1.1)'

install -d -m 755 "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat > "$stage/DEBIAN/control" <<CONTROL
Package: tarnvel
Version: $version
Architecture: $arch
Maintainer: Tarnvel developers <dev@tarnvel.invalid>
Installed-Size: $size
Depends: $shlibs, $loaded, wireguard-tools, iproute2, nftables
Suggests: wireguard-go
Section: net
Priority: optional
Description: WireGuard server run from a browser
 Tarnvel turns a small Linux board into a WireGuard server managed by one
 administrator from a web console: first-run setup and login, the server's
 settings, client peers with generated keys and addresses, profiles and QR
 codes for phones, start and stop of the tunnel, live traffic and handshakes,
 device status, routing table and journal. Its state is one JSON file,
 /etc/tarnvel.json; everything else is compiled into the program.
CONTROL
for s in postinst prerm postrm; do install -m 755 "$src/packaging/debian/$s" "$stage/DEBIAN/$s"; done
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb="$out/tarnvel_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
