#!/usr/bin/env bash
# The Debian package, installed for real but never on the host: an overlay of
# the host's root in a private mount and network namespace plays a clean
# Debian 12 machine without a running systemd. Installs the package, runs the
# service binary as root, verifies the unit, then removes and purges.
#   tests/packaging/deb_test.sh <prod build dir>
set -euo pipefail
build=$(realpath "$1")
src=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /run/tarnvel-deb-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT

deb=$("$src/packaging/build-deb.sh" "$build" amd64 "$scratch/out")
echo "package: $deb ($(stat -c %s "$deb") bytes)"
dpkg-deb --info "$deb" | sed -n 's/^ Depends: /depends: /p'
# The binary loads OpenSSL only when HTTPS starts and libqrencode at the first
# QR code: the package must still bring them.
for lib in libssl3 libqrencode4; do
  dpkg-deb --field "$deb" Depends | grep -q "$lib" || { echo "FAIL: the package does not depend on $lib"; exit 1; }
done
lint_status=0
lint=$(lintian --fail-on error "$deb" 2>&1) || lint_status=$?
grep -v 'running with root privileges' <<<"$lint" || true
[ "$lint_status" -eq 0 ] || { echo "FAIL: lintian reports errors"; exit 1; }

cp "$deb" "$scratch/tarnvel.deb"
cat > "$scratch/inside.sh" <<'INSIDE'
set -euo pipefail
fail() { echo "FAIL: $*"; exit 1; }
check() { "$@" || fail "$*"; }
[ ! -d /run/systemd/system ] || fail "systemd runs here"
dpkg -s tarnvel >/dev/null 2>&1 && fail "tarnvel is installed already"
[ -e /etc/tarnvel.json ] && fail "/etc/tarnvel.json exists before the install"

dpkg -i /deb/tarnvel.deb
check test -x /usr/sbin/tarnvel
check test -f /lib/systemd/system/tarnvel.service
check test -L /etc/systemd/system/multi-user.target.wants/tarnvel.service
systemd-analyze verify /lib/systemd/system/tarnvel.service
echo "unit verified"

# The service binary as root: it creates /etc/tarnvel.json and its key.
/usr/sbin/tarnvel > /tmp/tarnvel.log 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "Listening on" /tmp/tarnvel.log && break; sleep 0.1; done
check grep -q "Listening on 0.0.0.0:8000" /tmp/tarnvel.log
kill -TERM $pid; wait $pid || true
check grep -q "Starting Tarnvel v0.1.3 (prod)" /tmp/tarnvel.log
check test "$(stat -c %a /etc/tarnvel.json)" = 600
check test "$(stat -c %a /etc/tarnvel-session.key)" = 600
grep -q '"HttpListen": "0.0.0.0:8000"' /etc/tarnvel.json || fail "no default configuration"
echo "ran as root: /etc/tarnvel.json created"

dpkg -r tarnvel
check test ! -e /usr/sbin/tarnvel
check test ! -e /lib/systemd/system/tarnvel.service
check test -f /etc/tarnvel.json
check test -f /etc/tarnvel-session.key
echo "removed: configuration and key kept"

# What share links leave beside the configuration goes with the purge too.
printf 'tarnvel-links 1\nend\n' > /etc/tarnvel-links.state
dpkg -P tarnvel
check test ! -e /etc/tarnvel.json
check test ! -e /etc/tarnvel-session.key
check test ! -e /etc/tarnvel-links.state
check test ! -e /etc/systemd/system/multi-user.target.wants/tarnvel.service
dpkg -s tarnvel >/dev/null 2>&1 && fail "still known to dpkg"
echo "purged: configuration and key gone"
INSIDE

unshare --mount --net --propagation private bash -euo pipefail -c '
  s=$1 o=$1/overlay
  mkdir -p "$o"
  mount -t tmpfs tmpfs "$o"  # the changes, on a file system of their own
  mkdir -p "$o/upper" "$o/work" "$o/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$o/upper,workdir=$o/work" "$o/root"
  mount --rbind /dev "$o/root/dev"
  mount -t proc proc "$o/root/proc"
  mount -t tmpfs tmpfs "$o/root/run"
  mount -t tmpfs tmpfs "$o/root/tmp"
  mkdir -p "$o/root/deb"
  mount --bind "$s" "$o/root/deb"
  ip link set lo up 2>/dev/null || true
  chroot "$o/root" /bin/bash /deb/inside.sh
' _ "$scratch"
echo "1 passed, 0 failed"
