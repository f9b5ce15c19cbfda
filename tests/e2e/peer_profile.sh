#!/usr/bin/env bash
# A peer made on the console's peer page goes onto the running tunnel, and the
# profile downloaded from the console, imported by a client device,
# carries a ping; deleting the peer takes it off the device again. The server
# runs in a network namespace with wireguard-go standing in for the kernel
# module; every request goes to the console over the server namespace's own
# loopback. Namespaces, processes and the work folder are removed on every way
# out. Needs root, ip netns, nsenter, wireguard-go, curl and /dev/net/tun.
#
#   bash tests/e2e/peer_profile.sh <tarnvel-test binary> <bcrypt_hash helper>
set -euo pipefail
bin=$1
hash_tool=$2
source "$(dirname "$0")/netns_lib.sh"
netns_begin peer

# wg on the server's device, whose control socket is in the server's private /run.
server_wg() { in_server wg "$@"; }
# The value attribute of a form field on a page (the keys' "+" arrive as &#43;).
field() {
  tr '\n' ' ' < "$2" | sed -n "s/.*name=\"$1\"[^>]*value=\"\\([^\"]*\\)\".*/\\1/p" | sed 's/&#43;/+/g'
}

netns_pair "v$id" 192.0.2.1 192.0.2.2
write_ip_shim

# A set-up console whose server is reached at 192.0.2.1:51820, no peers yet.
srv_key=$(wg genkey); srv_pub=$(echo "$srv_key" | wg pubkey)
hash=$("$hash_tool" pw)
console_file "$work/tarnvel.json" "[]" "$hash" 10.77.0.0/24 \
  "$(server_json 10.77.0.1 10.77.0.0/24 192.0.2.1 "$srv_key" "$srv_pub")"

start_console "$bin"
await_console
ip -n "$srv" link show dev wg0 > /dev/null || fail "no wg0 in the server namespace"

# Log in, open the new-peer page and save it as proposed.
[ "$(console -o /dev/null -w '%{http_code}' -d username=admin -d password=pw \
      http://127.0.0.1:8000/login)" = 303 ] || fail "login refused"
console -o "$work/new.html" http://127.0.0.1:8000/peer
peer_id=$(field id "$work/new.html")
address=$(field address "$work/new.html")
pub=$(field publickey "$work/new.html")
[ "$address" = 10.77.0.2 ] || fail "proposed address '$address'"
[ ${#pub} -eq 44 ] || fail "proposed public key '$pub'"
[ "$(field privatekey "$work/new.html" | wg pubkey)" = "$pub" ] || fail "the proposed keys do not belong together"
[ "$(console -o /dev/null -w '%{http_code}' --data-urlencode "id=$peer_id" --data-urlencode "name=Phone" \
      -d enabled=true --data-urlencode "address=$address" --data-urlencode "allowedips=$address/32" \
      -d listenport=51820 -d persistentkeepalive=25 \
      --data-urlencode "privatekey=$(field privatekey "$work/new.html")" --data-urlencode "publickey=$pub" \
      -d action=save http://127.0.0.1:8000/peer)" = 303 ] || fail "save not answered with 303"
server_wg show wg0 peers | has -x "$pub" || fail "the saved peer is not on the device"
# The interface holds the client network's prefix: its connected route takes
# the peer there, and no route of the peer's own is added.
ip -n "$srv" -4 route get 10.77.0.2 | has " dev wg0 " || fail "no route to the peer"
if ip -n "$srv" -4 route show dev wg0 | has "^10.77.0.2 "; then fail "a route of its own for a peer inside the client network"; fi
ref="/proc/$server_pid/root/etc/wireguard/wg0.conf"
[ "$(stat -c %a "$ref")" = 600 ] || fail "reference file mode $(stat -c %a "$ref")"
grep -q "^\[Peer\] # Phone$" "$ref" || fail "the reference file lacks the peer"

# The profile as downloaded, imported by the client: wg takes it as it is once
# the lines only wg-quick reads (Address, DNS) are set aside.
console -o "$work/phone.conf" "http://127.0.0.1:8000/peer/$peer_id/file/phone.conf"
grep -q "^Endpoint = 192.0.2.1:51820$" "$work/phone.conf" || fail "profile without the endpoint"
grep -v '^Address = \|^DNS = ' "$work/phone.conf" > "$work/phone.wg"
ip netns exec "$cli" unshare -m --propagation private sh -c '
  mount -t tmpfs tmpfs /run || exit 9
  wireguard-go wg0 > /dev/null || exit 8
  wg setconf wg0 "$1/phone.wg" || exit 7
  ip addr add "$2/24" dev wg0 && ip link set wg0 up || exit 6
  for i in 1 2 3 4 5 6 7 8 9 10; do ping -c 1 -W 1 10.77.0.1 > /dev/null && exit 0; done
  exit 1' sh "$work" "$address" || fail "no ping through the tunnel with the downloaded profile (status $?)"

# Delete: the peer leaves the device, its route and the reference file.
[ "$(console -o /dev/null -w '%{http_code}' --data-urlencode "id=$peer_id" -d action=delete \
      http://127.0.0.1:8000/peer/$peer_id)" = 303 ] || fail "delete not answered with 303"
[ -z "$(server_wg show wg0 peers)" ] || fail "the deleted peer is still on the device"
if ip -n "$srv" -4 route show dev wg0 | has "^10.77.0.2 "; then fail "the route stayed"; fi
if grep -q "# Phone" "$ref"; then fail "the reference file still holds the peer"; fi

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "server exit status $status"
echo "ok: a peer saved on the page is on the device, its downloaded profile pings, delete takes it off"
