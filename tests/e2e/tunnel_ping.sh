#!/usr/bin/env bash
# A tunnel brought up by the console's autostart (WgStart) in a server network
# namespace, with wireguard-go standing in for the kernel module, carries a
# ping from a client namespace that holds the peer's keys; SIGTERM then takes
# it down again. Both namespaces, their processes and the work folder are
# removed on every way out. Needs root, ip netns, wireguard-go and /dev/net/tun.
set -euo pipefail
bin=$1
id=$$
srv=tvs$id cli=tvc$id
work=$(mktemp -d /tmp/tarnvel-e2e-XXXXXX)
server_pid=""

cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  for ns in "$srv" "$cli"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- server output" >&2
  cat "$work/server.log" >&2 || true
  exit 1
}

# Two namespaces joined by a veth pair; the server's default route points at the client.
ip netns add "$srv"
ip netns add "$cli"
ip link add "vs$id" netns "$srv" type veth peer name "vc$id" netns "$cli"
ip -n "$srv" addr add 192.0.2.1/24 dev "vs$id"
ip -n "$cli" addr add 192.0.2.2/24 dev "vc$id"
for ns in "$srv" "$cli"; do ip -n "$ns" link set lo up; done
ip -n "$srv" link set "vs$id" up
ip -n "$cli" link set "vc$id" up
ip -n "$srv" route add default via 192.0.2.2

srv_key=$(wg genkey); srv_pub=$(echo "$srv_key" | wg pubkey)
cli_key=$(wg genkey); cli_pub=$(echo "$cli_key" | wg pubkey)

# "ip link add ... type wireguard" becomes wireguard-go; every other ip line is real.
mkdir "$work/bin"
cat > "$work/bin/ip" <<'SHIM'
#!/bin/sh
if [ "$1 $2 $3 $5 $6" = "link add dev type wireguard" ]; then exec wireguard-go "$4"; fi
exec /usr/sbin/ip "$@"
SHIM
printf '#!/bin/sh\nexit 0\n' > "$work/bin/resolvectl"
chmod +x "$work/bin/ip" "$work/bin/resolvectl"

cat > "$work/tarnvel.json" <<JSON
{"WgInterface":"wg0","AutoStart":true,"HttpListen":"127.0.0.1:8000",
 "WgSelf":{"Address":"10.77.0.1/24","ListenPort":"51820","PrivateKey":"$srv_key","PublicKey":"$srv_pub"},
 "WgPeers":[{"ID":"p1","Enabled":true,"PublicKey":"$cli_pub","AllowedIPs":"10.77.0.2/32","PersistentKeepalive":"0"}]}
JSON

# The server: private /etc/wireguard and /run, so key files and control
# sockets never reach the host's.
ip netns exec "$srv" unshare -m --propagation private sh -c '
  mount -t tmpfs tmpfs /etc/wireguard && mount -t tmpfs tmpfs /run || exit 9
  cd "$1" && PATH="$1/bin:/usr/sbin:/usr/bin:/sbin:/bin" exec "$2"' sh "$work" "$bin" \
  > "$work/server.log" 2>&1 &
server_pid=$!

# Serving once it catches SIGTERM: the autostart has run by then.
for _ in $(seq 100); do
  cgt=$(awk '/^SigCgt/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || echo 0)
  (( (16#${cgt:-0} & 0x4000) != 0 )) && break
  sleep 0.1
done
(( (16#${cgt:-0} & 0x4000) != 0 )) || fail "server never came up"
ip -n "$srv" link show dev wg0 > /dev/null || fail "no wg0 in the server namespace"
ip -n "$srv" -o link show dev wg0 | grep -q "mtu 1420" || fail "wg0 without MTU 1420"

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
