#!/usr/bin/env bash
# The dashboard over a real tunnel: the console runs in a server network
# namespace with wireguard-go standing in for the kernel module; the account
# is made through first-run setup, the tunnel started from the dashboard, and
# a client namespace pings through it. The dashboard then shows the client's
# traffic and a fresh handshake; Stop removes the interface and shows
# "Stopped"; Start brings it back with the peer and the ping passes again.
# Namespaces, processes and the work folder are removed on every way out.
# Needs root, ip netns, wireguard-go, curl and /dev/net/tun.
set -euo pipefail
bin=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin dash

page() { console -o "$work/page.html" -w '%{http_code}' "http://127.0.0.1:8000$1"; }
action() { console -o /dev/null -w '%{http_code} %{redirect_url}' -d "action=$1" http://127.0.0.1:8000/network; }

netns_pair "tdv$id" 198.51.100.1 198.51.100.2

cli_key=$(wg genkey); cli_pub=$(echo "$cli_key" | wg pubkey)

# The public-address lookup answers nothing: no traffic leaves.
write_ip_shim
fake_offline_curl

console_file "$work/tarnvel.json" "[$(peer_json phone1 phone "$cli_pub" 10.78.0.2)]"

start_console "$bin"
for _ in $(seq 100); do
  grep -q "Listening on" "$work/server.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "Listening on" "$work/server.log" || fail "the console never listened"

# The account, a fresh server identity, and a session.
[ "$(console -o /dev/null -w '%{http_code}' -d 'username=admin&password=pw&networkcidr=10.78.0.0/24' \
      http://127.0.0.1:8000/initialize)" = 303 ] || fail "setup refused"
[ "$(console -o /dev/null -w '%{http_code}' -d 'username=admin&password=pw' \
      http://127.0.0.1:8000/login)" = 303 ] || fail "login refused"
srv_pub=$(grep -o '"PublicKey": *"[^"]*"' "$work/tarnvel.json" | grep -v "$cli_pub" | head -1 | sed 's/.*: *"//; s/"$//')
[ -n "$srv_pub" ] || fail "no server key in the file"

[ "$(page /network)" = 200 ] || fail "dashboard not shown"
grep -q 'id="tunnel-state">Stopped<' "$work/page.html" || fail "not Stopped before the start"
[ "$(action start)" = "303 http://127.0.0.1:8000/network" ] || fail "start not answered with 303"
ip -n "$srv" link show dev wg0 > /dev/null || fail "no wg0 after Start"

# The server's port is its own choice when none is set: asked of the device.
client_ping() {
  local port
  port=$(in_server wg show wg0 listen-port) || return 5
  ip netns exec "$cli" unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /run || exit 9
    wireguard-go wg0 || exit 8
    wg set wg0 private-key "$1/cli.key" peer "$2" endpoint 198.51.100.1:"$3" \
      allowed-ips 10.78.0.0/24 || exit 7
    ip addr add 10.78.0.2/24 dev wg0 && ip link set wg0 up || exit 6
    for i in 1 2 3 4 5 6 7 8 9 10; do ping -c 1 -W 1 10.78.0.1 > /dev/null && exit 0; done
    exit 1' sh "$work" "$srv_pub" "$port"
}
echo "$cli_key" > "$work/cli.key"
client_ping || fail "no ping through the tunnel (status $?)"

# The peer's row: traffic both ways, and online after a handshake seconds ago.
[ "$(page /network)" = 200 ] || fail "dashboard not shown after the ping"
grep -q 'id="tunnel-state">Running<' "$work/page.html" || fail "not Running"
row=$(tr -d '\n' < "$work/page.html" | grep -o '<tr class="peer">.*</tr>' | sed 's#</tr>.*##')
echo "$row" | has 'href="/peer/phone1"' || fail "no row for the peer"
echo "$row" | grep -Eq 'bi-download"></i> [0-9.]+ (B|KiB)' || fail "no transmit count"
echo "$row" | has 'bi-download"></i> 0 B' && fail "no traffic sent to the peer"
echo "$row" | has 'bi-upload"></i> 0 B' && fail "no traffic received from the peer"
echo "$row" | has '<span class="online-dot" aria-hidden="true"></span> online' || fail "not shown online after a handshake"

# Stop removes the interface; the dashboard says so.
[ "$(action stop)" = "303 http://127.0.0.1:8000/network" ] || fail "stop not answered with 303"
if ip -n "$srv" link show dev wg0 > /dev/null 2>&1; then fail "wg0 still there after Stop"; fi
[ "$(page /network)" = 200 ] || fail "dashboard not shown after Stop"
grep -q 'id="tunnel-state">Stopped<' "$work/page.html" || fail "not Stopped after Stop"
grep -q 'bi-clock"></i> never' "$work/page.html" || fail "live status still shown after Stop"

# Start brings the interface back with the peer, and the ping passes again.
[ "$(action start)" = "303 http://127.0.0.1:8000/network" ] || fail "second start not answered"
in_server wg show wg0 peers | has -x "$cli_pub" || fail "peer not back on wg0"
ip -n "$cli" link delete dev wg0  # a new client device shakes hands at once
client_ping || fail "no ping after the restart (status $?)"
[ "$(page /network)" = 200 ] && grep -q 'id="tunnel-state">Running<' "$work/page.html" \
  || fail "not Running after the restart"
echo "ok: traffic and handshake shown, stop and start from the dashboard"
