#!/usr/bin/env bash
# IPv6 through the board. Four network namespaces, as in reach_home.sh: the
# board (console and wireguard-go; its uplink eth0 takes its IPv6 address and
# default route from the home router's advertisements, as a SLAAC LAN gives
# them), the home router (IPv4 192.168.60.1 with a port forward to the board
# from 203.0.113.1; IPv6 2001:db8:60::/64 on the LAN, routed to the
# "internet" 2001:db8:113::/64), an IPv6 internet host 2001:db8:113::7, and a
# client on a foreign IPv4 network that brings up its downloaded profile
# (both families, 0.0.0.0/0 and ::/0) with wg-quick.
# - The unique local network, reach all: the start keeps router
#   advertisements on eth0 (accept_ra 2) before IPv6 forwarding goes on, so
#   eth0 keeps its default route and SLAAC address, and takes a new prefix
#   advertised while forwarding is on; the client reaches the internet host,
#   which sees the board's address (NAT66). The stop puts accept_ra and
#   forwarding back.
# - The self-check passes IPv6 forwarding and NAT66, names the pinhole an
#   IPv6 router needs, and its Fix button turns IPv6 forwarding on again.
# - Home: the IPv6 networks of eth0 join its IPv4 one in the profile and on
#   the board; the client reaches a home host, and not the internet host.
# - A global prefix routed to the board, masquerading turned off with the
#   server page's switch on the running tunnel: the internet host sees the
#   peer's own address, and its own new connections to the peer are refused.
# Needs root, ip netns, nsenter, nft, wg-quick, wireguard-go, python3 (the
# router advertisements) and /dev/net/tun.
#
#   bash tests/e2e/ipv6_through.sh <tarnvel-test binary> <bcrypt_hash helper>
set -euo pipefail
bin=$(realpath "$1")
hash_tool=$2
source "$(dirname "$0")/netns_lib.sh"
netns_begin v6thr
netns_beyond
# No duplicate address detection: addresses are usable at once.
for ns in "$srv" "$cli" "$rtr" "$inet"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.accept_dad=0; done
veth "$srv" eth0 192.168.60.2/24 "$rtr" lan0 192.168.60.1/24
veth "$rtr" wan0 203.0.113.1/24 "$inet" eth0 2001:db8:113::7/64
veth "$rtr" cli0 198.51.100.1/24 "$cli" eth0 198.51.100.2/24
ip -n "$rtr" addr add 2001:db8:60::1/64 dev lan0
ip -n "$rtr" addr add 2001:db8:113::1/64 dev wan0
ip -n "$srv" route add default via 192.168.60.1
ip -n "$inet" -6 route add default via 2001:db8:113::1
ip -n "$cli" route add default via 198.51.100.1
ip netns exec "$rtr" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
ip netns exec "$rtr" nft -f - <<'NFT'
table ip home {
  chain prerouting { type nat hook prerouting priority -100; iifname "cli0" udp dport 51820 dnat to 192.168.60.2; }
}
NFT
# The internet host counts the pings it sees, by source.
ip netns exec "$inet" nft -f - <<'NFT'
table ip6 seen {
  counter board {}
  counter ula {}
  counter routed {}
  chain input {
    type filter hook input priority 0;
    icmpv6 type echo-request ip6 saddr { 2001:db8:60::/64, 2001:db8:61::/64 } counter name board
    icmpv6 type echo-request ip6 saddr fd00:78::/64 counter name ula
    icmpv6 type echo-request ip6 saddr 2001:db8:77::/64 counter name routed
  }
}
NFT
seen() { ip netns exec "$inet" nft -j list counter ip6 seen "$1" | node -p 'JSON.parse(require("fs").readFileSync(0)).nftables[1].counter.packets'; }

# advertise PREFIX...: one router advertisement from the router on the LAN
# (a default router for 30 minutes, each prefix for SLAAC).
advertise() {
  ip netns exec "$rtr" python3 - "$@" <<'PY'
import socket, struct, sys
index = socket.if_nametoindex("lan0")
s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
ra = struct.pack("!BBHBBHII", 134, 0, 0, 64, 0, 1800, 0, 0)
for p in sys.argv[1:]:
    ra += struct.pack("!BBBBIII", 3, 4, 64, 0xC0, 86400, 14400, 0) + socket.inet_pton(socket.AF_INET6, p)
s.sendto(ra, ("ff02::1", 0, 0, index))
PY
}
v6sw() { ip netns exec "$srv" cat "/proc/sys/net/ipv6/conf/$1/$2"; }
slaac() { ip -n "$srv" -6 addr show dev eth0 scope global | sed -n "s|.*inet6 \($1[0-9a-f:]*\)/64.*|\1|p" | head -1; }
default6() { ip -n "$srv" -6 route show default dev eth0 proto ra; }
# Waits (3 s at most) for the board's SLAAC address in PREFIX (2001:db8:60:).
await_slaac() {
  for _ in $(seq 30); do [ -n "$(slaac "$1")" ] && [ -n "$(default6)" ] && return 0; sleep 0.1; done
  ip -n "$srv" -6 addr >&2; ip -n "$srv" -6 route >&2
  fail "no SLAAC address in $1 and default route on eth0"
}
advertise 2001:db8:60::
await_slaac 2001:db8:60:
[ "$(v6sw eth0 accept_ra) $(v6sw all forwarding)" = "1 0" ] || fail "the board does not start as an IPv6 host"

write_ip_shim
fake_offline_curl
srv_key=$(wg genkey); srv_pub=$(echo "$srv_key" | wg pubkey)
cli_key=$(wg genkey); cli_pub=$(echo "$cli_key" | wg pubkey)
# file NETWORK6 PREFIX6 [MASQUERADE6]: the console's file, reach all; the
# server is PREFIX6 1, the phone PREFIX6 2.
file() {
  local peer server
  peer=$(printf '{"ID":"phone000000000000000","Name":"Phone","Enabled":true,"PrivateKey":"%s","PublicKey":"%s",' \
    "$cli_key" "$cli_pub"; printf '"Address":"10.78.0.2, %s2","AllowedIPs":"10.78.0.2/32, %s2/128","PersistentKeepalive":"25"}' "$2" "$2")
  server=$(server_json "10.78.0.1, ${2}1" "10.78.0.0/24, $1" 203.0.113.1 "$srv_key" "$srv_pub" | sed 's/}$/,"Reach":"all"}/')
  console_file "$work/tarnvel.json" "[$peer]" "$("$hash_tool" pw)" 10.78.0.0/24 "$server"
  sed -i "s|\"NetworkCIDR\":\"10.78.0.0/24\",|&\"NetworkCIDR6\":\"$1\",${3:+\"Masquerade6\":\"$3\",}|" "$work/tarnvel.json"
}
login() {
  [ "$(console -o /dev/null -w '%{http_code}' -d username=admin -d password=pw http://127.0.0.1:8000/login)" = 303 ] \
    || fail "login refused"
}
stop_console() {
  kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=""
  [ "$status" -eq 0 ] || fail "console exit status $status"
}

client_mounts
# up ADDRESS6 [ALLOWED [WIDER]]: the profile as downloaded (without its DNS
# line), its AllowedIPs ALLOWED (a regular expression; everything by
# default), widened by WIDER (the client's own doing), brought up by wg-quick
# in place of the last one.
up() {
  console -o "$work/phone.conf" http://127.0.0.1:8000/peer/phone000000000000000/file/phone.conf
  grep -Eqx "Address = 10.78.0.2(/32)?, $1(/128)?" "$work/phone.conf" || fail "profile Address: $(grep Address "$work/phone.conf")"
  grep -Eqx "AllowedIPs = ${2:-0.0.0.0/0, ::/0}" "$work/phone.conf" || fail "profile $(grep AllowedIPs "$work/phone.conf")"
  on_cli wg-quick down wgc > /dev/null 2>&1 || true
  grep -v '^DNS = ' "$work/phone.conf" | sed "/^AllowedIPs = /s|\$|${3:+, $3}|" \
    | on_cli sh -c 'umask 077 && cat > /etc/wireguard/wgc.conf'
  on_cli wg-quick up wgc > "$work/wg-quick.log" 2>&1 || { cat "$work/wg-quick.log" >&2; fail "wg-quick up failed"; }
  for _ in $(seq 10); do on_cli ping -c 1 -W 1 10.78.0.1 > /dev/null 2>&1 && return 0; done
  on_cli wg show >&2; in_server wg show >&2
  fail "no ping to the board through the tunnel"
}
answers() { "$@" > /dev/null 2>&1 || "$@" > /dev/null 2>&1; }

# The unique local network, masqueraded.
file fd00:78::/64 fd00:78::
start_console "$bin"
await_console
login
ip -n "$srv" link show dev wg0 > /dev/null || fail "no wg0 in the board namespace"
[ "$(v6sw eth0 accept_ra) $(v6sw all forwarding)" = "2 1" ] \
  || fail "eth0 accept_ra, forwarding: $(v6sw eth0 accept_ra) $(v6sw all forwarding)"
[ -n "$(default6)" ] || fail "eth0 lost its IPv6 default route when forwarding went on"
[ -n "$(slaac 2001:db8:60:)" ] || fail "eth0 lost its SLAAC address"
grep -q "firewall: router advertisements kept while forwarding (accept_ra 2) on eth0" "$work/server.log" \
  || fail "no log line of accept_ra"
grep -q "firewall: IPv6 forwarding turned on" "$work/server.log" || fail "no log line of IPv6 forwarding"
grep -q "firewall: table inet tarnvel installed: 1 peer, NAT out of eth0$" "$work/server.log" || fail "no table log line"
# Advertisements still count while the board forwards: a new prefix is taken.
ip -n "$rtr" addr add 2001:db8:61::1/64 dev lan0
advertise 2001:db8:60:: 2001:db8:61::
await_slaac 2001:db8:61:

up fd00:78::2
answers on_cli ping -6 -c 1 -W 1 2001:db8:113::7 || fail "NAT66: the internet host did not answer"
[ "$(seen board)" -gt 0 ] && [ "$(seen ula)" = 0 ] \
  || fail "NAT66: the internet host saw $(seen board) pings from the board, $(seen ula) from the tunnel"

# The self-check sees IPv6 through the board; forwarding turned off by hand
# fails there, and its Fix button turns it on again as the start does.
check() { console -o "$work/check.html" http://127.0.0.1:8000/check; }
check
for line in forwarding6 nat6 mtu; do
  grep -q "class=\"check-pass\" id=\"check-$line\"" "$work/check.html" || fail "self-check: $line does not pass"
done
grep -Eq "pinhole that lets UDP port 51820 in to 2001:db8:6[01]:0:[0-9a-f:]+, the board" "$work/check.html" \
  || fail "self-check: no pinhole note naming a SLAAC address of eth0"
ip netns exec "$srv" sysctl -qw net.ipv6.conf.all.forwarding=0
check
grep -q 'class="check-fail" id="check-forwarding6"' "$work/check.html" || fail "self-check: IPv6 forwarding off passes"
[ "$(console -o /dev/null -w '%{http_code}' -d action=forwarding6 http://127.0.0.1:8000/check)" = 303 ] \
  || fail "self-check: the fix was refused"
[ "$(v6sw all forwarding) $(v6sw eth0 accept_ra)" = "1 2" ] || fail "self-check: the fix did not turn IPv6 forwarding on"
grep -q "self-check: IPv6 forwarding turned on" "$work/server.log" || fail "self-check: no log line of the fix"
[ -n "$(default6)" ] || fail "the fix lost eth0's IPv6 default route"

# Home, saved on the server page: the IPv6 networks of eth0 (SLAAC, the
# link-local one left out) beside its IPv4 one, in the profile and on the
# board. A home host answers through NAT66; the internet host, though the
# client sends it into the tunnel, is never reached.
server_form "$work/tarnvel.json" reach home > "$work/form"
[ "$(console -o /dev/null -w '%{http_code}' --data-binary @"$work/form" http://127.0.0.1:8000/server)" = 303 ] \
  || fail "the server page did not save reach home"
console http://127.0.0.1:8000/server | has "Detected on eth0, the board.s way out: 192.168.60.0/24, 2001:db8:6[01]::/64, 2001:db8:6[01]::/64." \
  || fail "the server page does not show the IPv6 home networks"
ip netns exec "$srv" nft list table inet tarnvel | has 'oifname "eth0" ip6 saddr @home6 masquerade' \
  || fail "home: no NAT66 out of eth0"
up fd00:78::2 "10.78.0.0/24, fd00:78::/64, 192.168.60.0/24, 2001:db8:6[01]::/64, 2001:db8:6[01]::/64" 2001:db8:113::/64
grep -q "2001:db8:60::/64" "$work/phone.conf" && grep -q "2001:db8:61::/64" "$work/phone.conf" || fail "home: a prefix missing"
board_seen=$(seen board)
answers on_cli ping -6 -c 1 -W 1 2001:db8:60::1 || fail "home: the home router did not answer over IPv6"
if on_cli ping -6 -c 1 -W 1 2001:db8:113::7 > /dev/null 2>&1; then fail "home: the internet host answered"; fi
[ "$(seen board) $(seen ula)" = "$board_seen 0" ] || fail "home: the internet host saw pings: $(seen board), $(seen ula)"
on_cli wg-quick down wgc > /dev/null 2>&1 || true

# The stop puts back what it changed.
stop_console
[ "$(v6sw eth0 accept_ra) $(v6sw default accept_ra) $(v6sw all forwarding)" = "1 1 0" ] \
  || fail "not put back: eth0 accept_ra $(v6sw eth0 accept_ra), default $(v6sw default accept_ra), forwarding $(v6sw all forwarding)"
grep -q "firewall: IPv6 forwarding turned off again" "$work/server.log" || fail "no log line of the put-back"
grep -q "firewall: accept_ra put back to 1 on eth0" "$work/server.log" || fail "no log line of accept_ra put back"
[ -n "$(default6)" ] || fail "eth0 lost its IPv6 default route at the stop"

# A global prefix routed to the board; masquerading turned off on the page.
ip -n "$rtr" -6 route add 2001:db8:77::/64 via "$(slaac 2001:db8:60:)"
file 2001:db8:77::/64 2001:db8:77::
mv "$work/server.log" "$work/ula.log"
start_console "$bin"
await_console
login
server_form "$work/tarnvel.json" masquerade6-shown 1 > "$work/form"
[ "$(console -o /dev/null -w '%{http_code}' --data-binary @"$work/form" http://127.0.0.1:8000/server)" = 303 ] \
  || fail "the server page did not save the switch"
grep -q '"Masquerade6": "off"' "$work/tarnvel.json" || fail "the switch is not stored"
grep -q "firewall: table inet tarnvel installed: 1 peer, NAT out of eth0, new connections from outside to 2001:db8:77::/64 refused" \
  "$work/server.log" || fail "no log line of the routed prefix"
up 2001:db8:77::2
answers on_cli ping -6 -c 1 -W 1 2001:db8:113::7 || fail "routed: the internet host did not answer"
[ "$(seen routed)" -gt 0 ] || fail "routed: the internet host did not see the peer's own address"
if answers ip netns exec "$inet" ping -6 -c 1 -W 1 2001:db8:77::2; then
  fail "routed: a new connection from outside reached the peer"
fi
on_cli wg-quick down wgc > /dev/null 2>&1 || true
stop_console
[ "$(v6sw eth0 accept_ra) $(v6sw all forwarding)" = "1 0" ] || fail "not put back after the routed run"
if ip netns exec "$srv" nft list table inet tarnvel > /dev/null 2>&1; then fail "the table is still there after the stop"; fi
echo "ok: NAT66, home in both families and a routed prefix through the board; router advertisements kept while forwarding, all put back at stop"
