#!/usr/bin/env bash
# A change saved on the server page reaches the running tunnel at once, with
# no restart: a new listen port, a new key pair and a new address each show on
# the device and in the console's log, while the peer that was not touched
# stays on the device with the handshake it had. At the end the client takes
# the server's new key and port and pings its new address. The server runs in
# a network namespace with wireguard-go standing in for the kernel module;
# every request goes to the console over the server namespace's own loopback.
# Namespaces, processes and the work folder are removed on every way out.
# Needs root, ip netns, nsenter, wireguard-go, node, curl and /dev/net/tun.
#
#   bash tests/e2e/server_change.sh <tarnvel-test binary> <bcrypt_hash helper>
set -euo pipefail
bin=$(realpath "$1")
hash_tool=$(realpath "$2")
source "$(dirname "$0")/netns_lib.sh"
netns_begin server

# A value of the file as the console keeps it, by its path (WgSelf.PublicKey).
stored() {
  node -p 'process.argv[2].split(".").reduce((o, k) => o[k],
             JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))) ?? ""' \
    "$work/tarnvel.json" "$1"
}
# Saves the server page with every field as the file holds it now, but for
# the FIELD VALUE pairs given; prints the answer's status and redirect.
save_server() {
  server_form "$work/tarnvel.json" "$@" > "$work/form"
  console -o /dev/null -w '%{http_code} %{redirect_url}' --data-binary @"$work/form" \
    http://127.0.0.1:8000/server
}
# The server's record of the client peer's last handshake (seconds since 1970).
handshake() { in_server wg show wg0 latest-handshakes | awk -v k="$cli_pub" '$1 == k { print $2 }'; }
# The untouched peer is still on the device as it was: not removed and re-added.
peer_kept() {
  local now
  now=$(handshake)
  [ "$now" = "$hs" ] || fail "after $1 the peer's last handshake reads '$now', was $hs"
}
# Whether a line logged since line MARK of the console's output matches REGEX.
logged_since() { tail -n +"$(( $1 + 1 ))" "$work/server.log" | grep -Eiq "$2"; }

netns_pair "sc$id" 192.0.2.33 192.0.2.34
write_ip_shim
# The public-address lookup answers nothing: no traffic leaves.
fake_offline_curl

# A set-up console whose server is reached at 192.0.2.33:51820, with one peer
# whose key the client namespace holds.
srv_key=$(wg genkey); srv_pub=$(echo "$srv_key" | wg pubkey)
cli_key=$(wg genkey); cli_pub=$(echo "$cli_key" | wg pubkey)
echo "$cli_key" > "$work/cli.key"
hash=$("$hash_tool" pw)
console_file "$work/tarnvel.json" "[$(peer_json laptop1 laptop "$cli_pub" 10.79.0.2)]" "$hash" 10.79.0.0/24 \
  "$(server_json 10.79.0.1 10.79.0.0/24 192.0.2.33 "$srv_key" "$srv_pub")"

start_console "$bin"
for _ in $(seq 100); do
  console -o /dev/null http://127.0.0.1:8000/login 2>/dev/null && break
  sleep 0.1
done
[ "$(in_server wg show wg0 listen-port)" = 51820 ] || fail "the tunnel did not start on 51820"

# The client device, in a mount namespace of its own that keeps its control
# socket; it lives on in its wireguard-go, through which it is reached again.
ip netns exec "$cli" unshare -m --propagation private sh -c '
  mount -t tmpfs tmpfs /run || exit 9
  wireguard-go wg0 > /dev/null 2>&1 || exit 8
  wg set wg0 private-key "$1/cli.key" peer "$2" endpoint 192.0.2.33:51820 allowed-ips 10.79.0.0/24 || exit 7
  ip addr add 10.79.0.2/24 dev wg0 && ip link set wg0 up || exit 6' sh "$work" "$srv_pub" \
  || fail "the client device was not made (status $?)"
cli_pid=$(ip netns pids "$cli" | head -1)
[ -n "$cli_pid" ] || fail "no wireguard-go in the client namespace"
in_client() { nsenter -t "$cli_pid" -m -n "$@"; }
# ping_server ADDRESS: a ping through the tunnel, a few tries.
ping_server() {
  for _ in $(seq 10); do ip netns exec "$cli" ping -c 1 -W 1 "$1" > /dev/null && return 0; done
  return 1
}
ping_server 10.79.0.1 || fail "no ping through the tunnel before any change"
hs=$(handshake)
[ -n "$hs" ] && [ "$hs" != 0 ] || fail "no handshake recorded for the peer ('$hs')"

[ "$(console -o /dev/null -w '%{http_code}' -d username=admin -d password=pw \
      http://127.0.0.1:8000/login)" = 303 ] || fail "login refused"

# 1. The listen port.
mark=$(wc -l < "$work/server.log")
[ "$(save_server listenport 51821)" = "303 http://127.0.0.1:8000/" ] || fail "port change not answered with 303 to /"
[ "$(stored WgSelf.ListenPort)" = 51821 ] || fail "the new port is not in the file"
[ "$(in_server wg show wg0 listen-port)" = 51821 ] \
  || fail "the device listens on $(in_server wg show wg0 listen-port), not 51821"
logged_since "$mark" '51821' || fail "no log line names the new port"
peer_kept "the port change"

# 2. A new key pair: both keys left empty.
mark=$(wc -l < "$work/server.log")
[ "$(save_server privatekey '' publickey '')" = "303 http://127.0.0.1:8000/" ] \
  || fail "key change not answered with 303 to /"
new_key=$(stored WgSelf.PrivateKey)
new_pub=$(stored WgSelf.PublicKey)
[ -n "$new_pub" ] && [ "$new_pub" != "$srv_pub" ] || fail "no new public key in the file ('$new_pub')"
[ "$(echo "$new_key" | wg pubkey)" = "$new_pub" ] || fail "the new keys in the file do not belong together"
[ "$(in_server wg show wg0 public-key)" = "$new_pub" ] \
  || fail "the device's public key is $(in_server wg show wg0 public-key), not the new $new_pub"
logged_since "$mark" 'private[ -]?key' || fail "no log line tells of the new private key"
if grep -qF "$new_key" "$work/server.log"; then fail "the new private key itself is in the log"; fi
[ "$(in_server wg show wg0 listen-port)" = 51821 ] || fail "the key change moved the port"
peer_kept "the key change"

# 3. The server's address in the client network.
mark=$(wc -l < "$work/server.log")
[ "$(save_server address 10.79.0.9)" = "303 http://127.0.0.1:8000/" ] \
  || fail "address change not answered with 303 to /"
[ "$(stored WgSelf.Address)" = 10.79.0.9 ] || fail "the new address is not in the file"
addrs=$(ip -n "$srv" -o -4 addr show dev wg0)
echo "$addrs" | has 'inet 10\.79\.0\.9/' || fail "the device lacks the new address: $addrs"
if echo "$addrs" | has 'inet 10\.79\.0\.1/'; then fail "the device still holds the old address: $addrs"; fi
logged_since "$mark" 'address' || fail "no log line tells of the new address"
[ "$(in_server wg show wg0 public-key)" = "$new_pub" ] || fail "the address change changed the key"
peer_kept "the address change"

# The client takes the server's new key and port, as a new profile would give
# it, and reaches the server at its new address.
in_client wg set wg0 peer "$srv_pub" remove \
  peer "$new_pub" endpoint 192.0.2.33:51821 allowed-ips 10.79.0.0/24 || fail "the client was not updated"
ping_server 10.79.0.9 || fail "no ping to the new address with the new key and port"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "server exit status $status"
echo "ok: port, key pair and address changes reach the running tunnel; the peer keeps its handshake"
