#!/usr/bin/env bash
# A set-up console's tunnel brought up by its autostart in a server network
# namespace, with wireguard-go standing in for the kernel module, carries a
# ping from a client namespace that holds the peer's keys; SIGTERM then takes
# it down again. Both namespaces, their processes and the work folder are
# removed on every way out. Needs root, ip netns, wireguard-go and /dev/net/tun.
set -euo pipefail
bin=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin ping

# Two namespaces joined by a veth pair; the server's default route points at the client.
netns_pair "v$id" 192.0.2.1 192.0.2.2

srv_key=$(wg genkey); srv_pub=$(echo "$srv_key" | wg pubkey)
cli_key=$(wg genkey); cli_pub=$(echo "$cli_key" | wg pubkey)

write_ip_shim

console_file "$work/tarnvel.json" "[$(peer_json p1 phone "$cli_pub" 10.77.0.2)]" \
  '$2a$10$abcdefghijklmnopqrstuuVxn8lOcuyUqv/8KCOhKWU3RwBuQT5NW' 10.77.0.0/24 \
  "$(server_json 10.77.0.1 10.77.0.0/24 192.0.2.1 "$srv_key" "$srv_pub")"

start_console "$bin"

# Serving once it catches SIGTERM: the autostart has run by then.
for _ in $(seq 100); do
  cgt=$(awk '/^SigCgt/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || echo 0)
  (( (16#${cgt:-0} & 0x4000) != 0 )) && break
  sleep 0.1
done
(( (16#${cgt:-0} & 0x4000) != 0 )) || fail "server never came up"
ip -n "$srv" link show dev wg0 > /dev/null || fail "no wg0 in the server namespace"
ip -n "$srv" -o link show dev wg0 | has "mtu 1420" || fail "wg0 without MTU 1420"

# The client: its own wireguard-go device with the peer's keys, then the ping.
echo "$cli_key" > "$work/cli.key"
ip netns exec "$cli" unshare -m --propagation private sh -c '
  mount -t tmpfs tmpfs /run || exit 9
  wireguard-go wg0 || exit 8
  wg set wg0 private-key "$1/cli.key" peer "$2" endpoint 192.0.2.1:51820 allowed-ips 10.77.0.0/24 || exit 7
  ip addr add 10.77.0.2/24 dev wg0 && ip link set wg0 up || exit 6
  for i in 1 2 3 4 5 6 7 8 9 10; do ping -c 1 -W 1 10.77.0.1 > /dev/null && exit 0; done
  exit 1' sh "$work" "$srv_pub" || fail "no ping through the tunnel (status $?)"

# SIGTERM: the clean-up deletes the interface and the process exits with 0.
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "server exit status $status"
grep -q "Stopping WireGuard on wg0" "$work/server.log" || fail "no clean-up line"
if ip -n "$srv" link show dev wg0 > /dev/null 2>&1; then fail "wg0 still there after the stop"; fi
echo "ok: ping through the tunnel, clean stop"
