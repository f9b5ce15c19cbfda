#!/usr/bin/env bash
# A new administrator's whole journey from a fresh install: the real console
# started with no configuration file in a server network namespace (real ip
# through a shim that turns "ip link add ... type wireguard" into
# wireguard-go, real wg; curl and the DNS tools faked), driven by headless
# Chromium from inside that namespace, and a client namespace joined by a
# veth pair that imports the downloaded profile with wg-quick. Namespaces,
# interfaces and processes are removed on every way out.
#   tests/journey/journey.sh <tarnvel-test binary> <artefact folder>
set -euo pipefail
bin=$(realpath "$1")
shots=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
id=$$
srv=tjs$id cli=tjc$id
work=$(mktemp -d /tmp/tarnvel-journey-XXXXXX)
chmod 755 "$work"
source "$here/../e2e/netns_lib.sh"
trap netns_cleanup EXIT

netns_pair "j$id" 192.0.2.1 192.0.2.2

# The server's tools: ip through the wireguard-go shim, wg real, the rest faked.
write_ip_shim
mkdir "$work/clientbin"
fake_offline_curl
# journalctl as on a host whose journal holds nothing of the service.
fake_tool journalctl "'-re -n 1024 -u tarnvel') echo '-- No entries --';;"
# The client's resolver is faked too: wg-quick hands it the profile's DNS line.
fake_tool resolvconf "'-a '*' -m 0 -x') cat > /dev/null;; '-d '*' -f') ;;"
mv "$work/bin/resolvconf" "$work/clientbin/resolvconf"
fake_tool resolvconf ""  # the server's: resolvectl is chosen first, so never run
chmod 755 "$work"/bin/* "$work"/clientbin/*

# No configuration file: the console makes its own with the defaults (the web
# console on 0.0.0.0:8000, autostart on) and starts no tunnel before setup.
start_console "$bin"
for _ in $(seq 100); do grep -q "Listening on" "$work/server.log" 2>/dev/null && break; sleep 0.1; done
grep -q "Listening on" "$work/server.log" || fail "the console never listened"

mkdir -p "$shots"
ip netns exec "$srv" env SERVER_NS="$srv" CLIENT_NS="$cli" WORK="$work" SHOTS="$shots" \
  SERVER_PID="$server_pid" node "$here/journey.mjs" || fail "the journey stopped"
