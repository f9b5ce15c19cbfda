#!/usr/bin/env bash
# IPv6 beside IPv4 on one running tunnel. Three network namespaces: the board
# (console and wireguard-go), a laptop reaching it over IPv4 (192.0.2.0/24)
# and a phone whose only way there is IPv6 (2001:db8:6::/64), so its profile's
# endpoint is the board's IPv6 literal in brackets. The console starts from
# an IPv4-only file, which saves on the server page write back byte for byte;
# the server page then turns IPv6 on (the running interface gets fd77::1/64,
# no restart), the laptop, stored with IPv4 only, is given its pair fd77::3 on
# its page, and a new peer is offered 10.77.0.2/32 with fd77::2/128. The
# phone brings its downloaded profile up with wg-quick and pings the board's
# IPv6 tunnel address and the laptop's, then again through a public name of
# an AAAA record alone. The test turns the board's IPv6 forwarding on
# itself, so that these checks stand whatever the console forwards. Needs
# root, ip netns, nsenter, wg-quick, wireguard-go, curl, node and /dev/net/tun.
#
#   bash tests/e2e/ipv6_tunnel.sh <tarnvel-test binary> <bcrypt_hash helper>
set -euo pipefail
# Pipes end in grep without -q: -q stops reading at the first match, and the
# writer's SIGPIPE would then fail the pipe under pipefail.
bin=$(realpath "$1")
hash_tool=$2
source "$(dirname "$0")/netns_lib.sh"
netns_begin six
phone=${srv%S*}P$id
holder=""
six_cleanup() {
  [ -n "$holder" ] && kill -KILL "$holder" 2>/dev/null || true
  for p in $(ip netns pids "$phone" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
  ip netns del "$phone" 2>/dev/null || true
  netns_cleanup
}
trap six_cleanup EXIT

# The value attribute of a form field on a page (the keys' "+" arrive as &#43;).
field() {
  tr '\n' ' ' < "$2" | sed -n "s/.*name=\"$1\"[^>]*value=\"\\([^\"]*\\)\".*/\\1/p" | sed 's/&#43;/+/g'
}
code() { console -o "$work/page.html" -w '%{http_code}' "$@"; }

# The laptop's namespace over IPv4; the phone's over IPv6 alone.
netns_pair "v$id" 192.0.2.1 192.0.2.2
ip netns add "$phone"
ip link add "p$id" netns "$srv" type veth peer name "q$id" netns "$phone"
ip -n "$srv" addr add 2001:db8:6::1/64 dev "p$id" nodad
ip -n "$phone" addr add 2001:db8:6::2/64 dev "q$id" nodad
ip -n "$srv" link set "p$id" up
ip -n "$phone" link set "q$id" up
ip -n "$phone" link set lo up
ip netns exec "$srv" sysctl -qw net.ipv6.conf.all.forwarding=1
write_ip_shim
fake_offline_curl

srv_key=$(wg genkey); srv_pub=$(echo "$srv_key" | wg pubkey)
lap_key=$(wg genkey); lap_pub=$(echo "$lap_key" | wg pubkey)
console_file "$work/tarnvel.json" "[$(peer_json laptop00000000000000 laptop "$lap_pub" 10.77.0.3)]" \
  "$("$hash_tool" pw)" 10.77.0.0/24 \
  "$(server_json 10.77.0.1 10.77.0.0/24 2001:db8:6::1 "$srv_key" "$srv_pub")"

start_console "$bin"
await_console
ip -n "$srv" link show dev wg0 > /dev/null || fail "no wg0 in the board namespace"
[ "$(code -d username=admin -d password=pw http://127.0.0.1:8000/login)" = 303 ] || fail "login refused"
save_server() {
  server_form "$work/tarnvel.json" "$@" > "$work/form"
  [ "$(code --data-binary @"$work/form" http://127.0.0.1:8000/server)" = 303 ] || fail "server page save refused"
}

# IPv4 only: a save writes the console's layout, the next one the same bytes.
save_server
cp "$work/tarnvel.json" "$work/v4.json"
save_server
cmp -s "$work/tarnvel.json" "$work/v4.json" || fail "an unchanged save of an IPv4-only file changed its bytes"
if grep -q NetworkCIDR6 "$work/tarnvel.json"; then fail "an IPv4-only file gained the IPv6 key"; fi
[ -z "$(ip -n "$srv" -6 addr show dev wg0 scope global)" ] || fail "an IPv6 address on an IPv4-only tunnel"

# IPv6 on, applied to the running interface.
save_server networkcidr6 fd77::/64
grep -q '"NetworkCIDR6": "fd77::/64"' "$work/tarnvel.json" || fail "the IPv6 network is not stored"
grep -q '"Address": "10.77.0.1, fd77::1"' "$work/tarnvel.json" || fail "the server's address has no pair"
grep -q '"AllowedIPs": "10.77.0.0/24, fd77::/64"' "$work/tarnvel.json" || fail "Allowed IPs did not follow"
if ! ip -n "$srv" -6 addr show dev wg0 | grep "inet6 fd77::1/64" > /dev/null; then
  # What the board holds, now and a second later, to tell a late address from a lost one.
  ip -n "$srv" addr >&2; sleep 1; ip -n "$srv" -6 addr show dev wg0 >&2
  fail "wg0 without fd77::1/64"
fi
grep -q "Applied to wg0: address 10.77.0.1/24, fd77::1/64" "$work/server.log" || fail "no log line of the address"

# The laptop, stored with IPv4 only, is offered its pair and given it.
[ "$(code http://127.0.0.1:8000/peer/laptop00000000000000)" = 200 ] || fail "laptop page"
grep -q '<code>fd77::3</code>' "$work/page.html" || fail "the laptop's page does not offer fd77::3"
lap_form() {
  local page=$1; shift
  printf 'id=laptop00000000000000&name=laptop&enabled=true&listenport=51820'
  for f in address allowedips publickey; do printf '&%s=%s' "$f" "$(field "$f" "$page" | node -p 'encodeURIComponent(require("fs").readFileSync(0,"utf8").trim())')"; done
  printf '&action=%s' "$1"
}
cp "$work/page.html" "$work/laptop.html"
[ "$(code --data-binary "$(lap_form "$work/laptop.html" pair)" http://127.0.0.1:8000/peer)" = 303 ] \
  || fail "the pair was not saved"
grep -q '"Address": "10.77.0.3, fd77::3"' "$work/tarnvel.json" || fail "the laptop's stored address has no pair"
in_server wg show wg0 allowed-ips | grep "^$lap_pub" | grep "fd77::3/128" > /dev/null || fail "fd77::3 not on the device"

# A new peer is offered both addresses; its profile holds them and the
# board's IPv6 literal in brackets.
[ "$(code http://127.0.0.1:8000/peer)" = 200 ] || fail "new peer page"
cp "$work/page.html" "$work/new.html"
peer_id=$(field id "$work/new.html")
[ "$(field address "$work/new.html")" = "10.77.0.2/32, fd77::2/128" ] || fail "proposed '$(field address "$work/new.html")'"
[ "$(code --data-urlencode "id=$peer_id" -d name=phone -d enabled=true \
      --data-urlencode "address=$(field address "$work/new.html")" \
      --data-urlencode "allowedips=$(field allowedips "$work/new.html")" -d listenport=51820 \
      --data-urlencode "privatekey=$(field privatekey "$work/new.html")" \
      --data-urlencode "publickey=$(field publickey "$work/new.html")" -d action=save \
      http://127.0.0.1:8000/peer)" = 303 ] || fail "new peer not saved"
console -o "$work/phone.conf" "http://127.0.0.1:8000/peer/$peer_id/file/phone.conf"
grep -qx "Address = 10.77.0.2/32, fd77::2/128" "$work/phone.conf" || fail "profile Address"
grep -qx "Endpoint = \[2001:db8:6::1\]:51820" "$work/phone.conf" || fail "profile Endpoint"
grep -qx "AllowedIPs = 10.77.0.0/24, fd77::/64" "$work/phone.conf" || fail "profile AllowedIPs"

# The laptop over IPv4, both families inside.
echo "$lap_key" > "$work/lap.key"
ip netns exec "$cli" unshare -m --propagation private sh -c '
  mount -t tmpfs tmpfs /run || exit 9
  wireguard-go wg0 || exit 8
  wg set wg0 private-key "$1/lap.key" peer "$2" endpoint 192.0.2.1:51820 allowed-ips 10.77.0.0/24,fd77::/64 \
    persistent-keepalive 1 || exit 7
  ip addr add 10.77.0.3/24 dev wg0 && ip -6 addr add fd77::3/64 dev wg0 nodad && ip link set wg0 up || exit 6
  for i in 1 2 3 4 5 6 7 8 9 10; do ping -6 -c 1 -W 1 fd77::1 > /dev/null && exit 0; done
  exit 1' sh "$work" "$srv_pub" || fail "the laptop has no IPv6 ping to the board (status $?)"

# The phone: its own /etc/wireguard and /run, the profile up with wg-quick.
ip netns exec "$phone" unshare -m --propagation private sh -c '
  mount -t tmpfs tmpfs /etc/wireguard && mount -t tmpfs tmpfs /run || exit 9
  exec sleep 1000' > /dev/null 2>&1 &
holder=$!
disown "$holder"
for _ in $(seq 50); do [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ] && break; sleep 0.1; done
on_phone() { nsenter -t "$holder" -m -n "$@"; }
on_phone sh -c 'umask 077 && cat > /etc/wireguard/wgp.conf' < "$work/phone.conf"
on_phone wg-quick up wgp > "$work/wg-quick.log" 2>&1 || { cat "$work/wg-quick.log" >&2; fail "wg-quick up failed"; }
pings() { for _ in $(seq 10); do on_phone ping -c 1 -W 1 "$1" > /dev/null 2>&1 && return 0; done; return 1; }
pings fd77::1 || { on_phone wg show >&2; in_server wg show >&2; fail "no ping from the phone to fd77::1"; }
pings fd77::3 || { on_phone wg show >&2; in_server wg show >&2; fail "no ping from the phone to the laptop's fd77::3"; }
on_phone wg show wgp endpoints | grep "\[2001:db8:6::1\]:51820" > /dev/null || fail "the phone's endpoint is not the IPv6 one"
if ip -n "$phone" -4 addr show dev "q$id" | grep inet > /dev/null; then fail "the phone's outer path has IPv4"; fi
on_phone wg-quick down wgp > /dev/null 2>&1 || true

# A public name with an AAAA record alone (the phone's own hosts file) makes
# a working profile too; the literal typed in brackets is stored bare.
save_server fqdn "[2001:db8:6::1]"
grep -q '"FQDN": "2001:db8:6::1"' "$work/tarnvel.json" || fail "the bracketed literal is not stored bare"
save_server fqdn vpn6.tarnvel.test
on_phone sh -c 'echo "2001:db8:6::1 vpn6.tarnvel.test" > /etc/wireguard/hosts && mount --bind /etc/wireguard/hosts /etc/hosts'
console -o "$work/phone.conf" "http://127.0.0.1:8000/peer/$peer_id/file/phone.conf"
grep -qx "Endpoint = vpn6.tarnvel.test:51820" "$work/phone.conf" || fail "profile Endpoint of the name"
on_phone sh -c 'umask 077 && cat > /etc/wireguard/wgp.conf' < "$work/phone.conf"
on_phone wg-quick up wgp > "$work/wg-quick.log" 2>&1 || { cat "$work/wg-quick.log" >&2; fail "wg-quick up by name failed"; }
pings fd77::1 || fail "no ping from the phone to fd77::1 through the endpoint's name"
on_phone wg-quick down wgp > /dev/null 2>&1 || true

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "server exit status $status"
echo "ok: an IPv4-only file keeps its bytes; IPv6 on the running tunnel, pairs, a profile over an IPv6-only path"
