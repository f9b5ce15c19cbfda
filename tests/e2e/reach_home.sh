#!/usr/bin/env bash
# What a peer reaches through the board, enforced by the console's own table.
# Four network namespaces: the board (console and wireguard-go; its uplink eth0
# on the home LAN 192.168.50.0/24), the home router (192.168.50.1, the LAN
# host; its public address 203.0.113.1 forwards UDP 51820 to the board), an
# "internet" host 203.0.113.7 beyond the router, and a client on a foreign
# network 198.51.100.0/24 that brings the downloaded profile up with wg-quick.
# The router has a route back to the tunnel's 10.77.0.0/24 through the board
# (as an administrator's static route would), so only the board's own rules
# keep a peer from what it does not reach. For each choice of the server page, applied to the
# running tunnel: tunnel, the LAN host unreachable even with the client's
# AllowedIPs widened to it; home, the LAN host answers and the internet host
# does not; all, the internet host answers and sees the board's uplink address.
# A table and an iptables-nft table made by someone else stay byte for byte;
# a crash that takes the device leaves the switches on until the next start
# puts them back from the mark; the stop removes the table and puts
# forwarding back. Needs root, ip netns,
# nsenter, nft, iptables (nf_tables), wg-quick, wireguard-go and /dev/net/tun.
#
#   bash tests/e2e/reach_home.sh <tarnvel-test binary> <bcrypt_hash helper>
set -euo pipefail
bin=$(realpath "$1")
hash_tool=$2
source "$(dirname "$0")/netns_lib.sh"
netns_begin reach
netns_beyond
veth "$srv" eth0 192.168.50.2/24 "$rtr" lan0 192.168.50.1/24
veth "$rtr" wan0 203.0.113.1/24 "$inet" eth0 203.0.113.7/24
veth "$rtr" cli0 198.51.100.1/24 "$cli" eth0 198.51.100.2/24
ip -n "$srv" route add default via 192.168.50.1
ip -n "$inet" route add default via 203.0.113.1
ip -n "$cli" route add default via 198.51.100.1
ip -n "$rtr" route add 10.77.0.0/24 via 192.168.50.2
ip netns exec "$rtr" sysctl -qw net.ipv4.ip_forward=1
# The router: the port forward to the board, and no way from outside into the
# LAN but that one.
ip netns exec "$rtr" nft -f - <<'NFT'
table ip home {
  chain prerouting { type nat hook prerouting priority -100; iifname "cli0" udp dport 51820 dnat to 192.168.50.2; }
  chain input { type filter hook input priority 0; iifname "cli0" ip daddr 192.168.50.1 drop; }
  chain forward { type filter hook forward priority 0; ct status dnat accept; iifname "cli0" oifname "lan0" drop; }
}
NFT
# The internet host counts the pings it sees, by source.
ip netns exec "$inet" nft -f - <<'NFT'
table ip seen {
  counter board {}
  counter tunnel {}
  chain input {
    type filter hook input priority 0;
    icmp type echo-request ip saddr 192.168.50.2 counter name board
    icmp type echo-request ip saddr 10.77.0.0/24 counter name tunnel
  }
}
NFT
seen() { ip netns exec "$inet" nft -j list counter ip seen "$1" | node -p 'JSON.parse(require("fs").readFileSync(0)).nftables[1].counter.packets'; }

# What someone else has on the board: a table of their own and iptables-nft rules.
ip netns exec "$srv" nft -f - <<'NFT'
table inet filter {
  chain input { type filter hook input priority 0; policy accept; tcp dport 22 accept; }
}
NFT
ip netns exec "$srv" iptables -t nat -A POSTROUTING -s 10.99.0.0/24 -o eth0 -j MASQUERADE
ip netns exec "$srv" iptables -A FORWARD -s 10.99.0.0/24 -j ACCEPT
# The whole ruleset but the console's own table.
others() {
  ip netns exec "$srv" nft -j list ruleset | node -e '
    const r = JSON.parse(require("fs").readFileSync(0)).nftables;
    const ours = (o) => { const v = Object.values(o)[0]; return v && (v.table === "tarnvel" || (o.table && v.name === "tarnvel")); };
    console.log(JSON.stringify(r.filter((o) => !o.metainfo && !ours(o))));'
}
ours() { ip netns exec "$srv" nft list table inet tarnvel 2>/dev/null; }
switch() { ip netns exec "$srv" cat "/proc/sys/net/ipv4/conf/$1/forwarding"; }
foreign=$(others)

write_ip_shim
fake_offline_curl
srv_key=$(wg genkey); srv_pub=$(echo "$srv_key" | wg pubkey)
cli_key=$(wg genkey); cli_pub=$(echo "$cli_key" | wg pubkey)
peer=$(printf '{"ID":"phone000000000000000","Name":"Phone","Enabled":true,"PrivateKey":"%s","PublicKey":"%s",' \
  "$cli_key" "$cli_pub"; printf '"Address":"10.77.0.2","AllowedIPs":"10.77.0.2/32","PersistentKeepalive":"25"}')
server=$(server_json 10.77.0.1 10.77.0.0/24 203.0.113.1 "$srv_key" "$srv_pub" | sed 's/}$/,"Reach":"tunnel"}/')
console_file "$work/tarnvel.json" "[$peer]" "$("$hash_tool" pw)" 10.77.0.0/24 "$server"

start_console "$bin"
await_console
ip -n "$srv" link show dev wg0 > /dev/null || fail "no wg0 in the board namespace"
[ "$(console -o /dev/null -w '%{http_code}' -d username=admin -d password=pw http://127.0.0.1:8000/login)" = 303 ] \
  || fail "login refused"

# Forwarding by the tunnel's and the uplink's own switches, never the global one.
[ "$(switch wg0) $(switch eth0) $(switch all)" = "1 1 0" ] \
  || fail "forwarding switches wg0, eth0, all: $(switch wg0) $(switch eth0) $(switch all)"
[ "$(ip netns exec "$srv" cat /proc/sys/net/ipv4/ip_forward)" = 0 ] || fail "the global switch was turned on"
grep -q "firewall: forwarding turned on for wg0, eth0" "$work/server.log" || fail "no log line of the switches"
grep -q "firewall: table inet tarnvel installed: 1 peer$" "$work/server.log" || fail "no log line of the table"

client_mounts

# up WIDER: the profile as downloaded now, its AllowedIPs widened by WIDER
# (the client's own doing), brought up by wg-quick in place of the last one.
up() {
  console -o "$work/phone.conf" http://127.0.0.1:8000/peer/phone000000000000000/file/phone.conf
  allowed=$(sed -n 's/^AllowedIPs = //p' "$work/phone.conf")
  on_cli wg-quick down wgc > /dev/null 2>&1 || true
  sed "s|^AllowedIPs = .*|AllowedIPs = $allowed${1:+, $1}|" "$work/phone.conf" | grep -v '^DNS = ' \
    | on_cli sh -c 'umask 077 && cat > /etc/wireguard/wgc.conf'
  on_cli wg-quick up wgc > "$work/wg-quick.log" 2>&1 || { cat "$work/wg-quick.log" >&2; fail "wg-quick up failed"; }
  for _ in $(seq 10); do on_cli ping -c 1 -W 1 10.77.0.1 > /dev/null 2>&1 && return 0; done
  on_cli wg show >&2; in_server wg show >&2; cat "$work/wg-quick.log" >&2
  fail "no ping to the board through the tunnel ($allowed)"
}
answers() { on_cli ping -c 1 -W 1 "$1" > /dev/null 2>&1 || on_cli ping -c 1 -W 1 "$1" > /dev/null 2>&1; }
save_reach() {
  server_form "$work/tarnvel.json" reach "$1" > "$work/form"
  [ "$(console -o /dev/null -w '%{http_code}' --data-binary @"$work/form" http://127.0.0.1:8000/server)" = 303 ] \
    || fail "the server page did not save reach $1"
}

# tunnel: the board and the other peers, however wide the client makes it.
up "192.168.50.1/32, 203.0.113.7/32"
[ "$allowed" = 10.77.0.0/24 ] || fail "tunnel profile AllowedIPs '$allowed'"
if answers 192.168.50.1; then fail "tunnel: the LAN host answered"; fi
if answers 203.0.113.7; then fail "tunnel: the internet host answered"; fi
if ours | has masquerade; then fail "tunnel: a masquerade where no peer reaches beyond the board"; fi
[ "$(others)" = "$foreign" ] || fail "the start changed another table"

# home, saved on the server page: the running tunnel takes it at once.
save_reach home
[ "$(switch wg0)" = 1 ] && ip -n "$srv" link show dev wg0 > /dev/null || fail "the change restarted the tunnel"
ours | has 'oifname "eth0" ip saddr @home4 masquerade' || fail "home: no masquerade out of eth0: $(ours)"
grep -q "firewall: table inet tarnvel installed: 1 peer, NAT out of eth0" "$work/server.log" || fail "no NAT log line"
up "203.0.113.7/32"
[ "$allowed" = "10.77.0.0/24, 192.168.50.0/24" ] || fail "home profile AllowedIPs '$allowed'"
answers 192.168.50.1 || fail "home: the LAN host did not answer"
if answers 203.0.113.7; then fail "home: the internet host answered"; fi
[ "$(others)" = "$foreign" ] || fail "the change changed another table"

# all: a full tunnel, out through the board's NAT; no DNS server to give it.
save_reach all
console -o "$work/server.html" http://127.0.0.1:8000/server
grep -q 'id="dns-needed"' "$work/server.html" || fail "all: the page does not say a DNS server is needed"
up ""
[ "$allowed" = "0.0.0.0/0, ::/0" ] || fail "all profile AllowedIPs '$allowed'"
answers 203.0.113.7 || fail "all: the internet host did not answer"
[ "$(seen board)" -gt 0 ] && [ "$(seen tunnel)" = 0 ] \
  || fail "all: the internet host saw $(seen board) pings from the board, $(seen tunnel) from the tunnel"
counters=$(ip netns exec "$srv" nft -j list counters table inet tarnvel)
for c in out back; do
  echo "$counters" | node -e '
    const [name] = process.argv.slice(1);
    const c = JSON.parse(require("fs").readFileSync(0)).nftables.find((o) => o.counter && o.counter.name === name);
    process.exit(c && c.counter.packets > 0 ? 0 : 1);' "$c-phone000000000000000" || fail "counter $c: $counters"
done
on_cli wg-quick down wgc > /dev/null 2>&1 || true

# A crash that takes the device with it leaves the table and the switches on;
# the next start puts back what the mark records before it starts afresh.
kill -KILL "$server_pid"
for p in $(ip netns pids "$srv"); do kill -KILL "$p" 2>/dev/null || true; done
wait "$server_pid" 2>/dev/null || true
# The device goes when its wireguard-go has ended, which a loaded machine
# takes a moment for: the next start must find no wg0 to adopt.
for _ in $(seq 200); do ip netns exec "$srv" ip link show dev wg0 > /dev/null 2>&1 || break; sleep 0.05; done
ip netns exec "$srv" ip link show dev wg0 > /dev/null 2>&1 && fail "wg0 outlived its wireguard-go"
[ "$(switch eth0)" = 1 ] && ours > /dev/null || fail "the crash did not leave the switch and the table"
mv "$work/server.log" "$work/crashed.log"
start_console "$bin"
await_console
grep -q "firewall: forwarding turned off again for eth0" "$work/server.log" || fail "the mark was not put back at start"
grep -q "firewall: forwarding turned on for wg0, eth0" "$work/server.log" || fail "the start did not turn forwarding on"

# The stop: the table gone, forwarding as it was, the others' tables as they were.
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "console exit status $status"
if ours > /dev/null; then fail "the table is still there after the stop"; fi
[ "$(switch eth0) $(switch all)" = "0 0" ] || fail "forwarding not put back: eth0 $(switch eth0), all $(switch all)"
grep -q "firewall: forwarding turned off again for eth0" "$work/server.log" || fail "no log line of the put-back"
[ "$(others)" = "$foreign" ] || fail "the stop changed another table"
echo "ok: tunnel, home and all enforced on the board, applied without a restart; the stop leaves the host as it was"
