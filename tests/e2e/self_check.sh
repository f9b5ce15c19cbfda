#!/usr/bin/env bash
# The self-check against a real board: the console in a server network
# namespace with wireguard-go for its tunnel, forwarding turned off after
# the start turned it on, a host firewall (nft, a table of the host's own) whose
# input chain drops the tunnel's port, and a public name that the board's
# resolver (its /etc/hosts, private to the console) points elsewhere. The page
# fails each of these. With the firewall table removed and the name pointed
# at the address the lookup sees, a client pings a home LAN host behind the
# board (its router): its traffic comes in and nothing goes back, which the page names;
# the fix button turns forwarding on for the tunnel and the uplink alone (the
# global switch stays off), the ping is answered, and the page passes; the
# tunnel's stop then puts the switches back, as for the start's own. Namespaces, processes and the work folder are removed on
# every way out. Needs root, ip netns, nft, wireguard-go, curl and /dev/net/tun.
set -euo pipefail
bin=$(realpath "$1")
hash_tool=$(realpath "$2")
source "$(dirname "$0")/netns_lib.sh"
netns_begin chk
began=$(date +%s%N)

# The phone's side (the client namespace) reaches the board at 192.0.2.33;
# the board's uplink is its home LAN, 192.168.50.0/24, whose router at .2
# (a namespace of its own) carries the default route.
netns_pair "chk$id" 192.0.2.33 192.0.2.34
netns_lan "chl$id" 192.168.50.1 192.168.50.2
uplink="chl${id}s"
ip -n "$srv" route replace default via 192.168.50.2
write_ip_shim
# The public-address lookup sees the board's uplink address: no traffic leaves.
fake_tool curl "'-4 -fsS '*) printf 192.0.2.33;;
'-6 -fsS '*) echo 'curl: (7) Failed to connect' >&2; exit 7;;"
echo "203.0.113.50 vpn.example.test" > "$work/hosts"

srv_key=$(wg genkey); srv_pub=$(echo "$srv_key" | wg pubkey)
cli_key=$(wg genkey); cli_pub=$(echo "$cli_key" | wg pubkey)
echo "$cli_key" > "$work/cli.key"
hash=$("$hash_tool" pw)
# Peers reach a home network beyond the board: forwarding and NAT are needed.
console_file "$work/tarnvel.json" "[$(peer_json phone1 phone "$cli_pub" 10.81.0.2)]" "$hash" 10.81.0.0/24 \
  "$(server_json 10.81.0.1 "10.81.0.0/24, 192.168.50.0/24" vpn.example.test "$srv_key" "$srv_pub")"

# start_console, with the board's /etc/hosts a file of the test's.
ip netns exec "$srv" unshare -m --propagation private sh -c '
  mount -t tmpfs tmpfs /etc/wireguard && mount -t tmpfs tmpfs /run && mount --bind "$1/hosts" /etc/hosts || exit 9
  cd "$1" && PATH="$1/bin:/usr/sbin:/usr/bin:/sbin:/bin" exec "$2"' sh "$work" "$bin" > "$work/server.log" 2>&1 &
server_pid=$!

# The host's firewall drops what comes in, but for its own loopback.
ip netns exec "$srv" nft -f - <<'NFT'
table inet hostfw {
  chain input {
    type filter hook input priority 0; policy drop;
    iifname "lo" accept
  }
}
NFT

for _ in $(seq 100); do
  console -o /dev/null http://127.0.0.1:8000/login 2>/dev/null && break
  sleep 0.1
done
[ "$(in_server wg show wg0 listen-port)" = 51820 ] || fail "the tunnel did not start on 51820"
[ "$(console -o /dev/null -w '%{http_code}' -d username=admin -d password=pw \
      http://127.0.0.1:8000/login)" = 303 ] || fail "login refused"
switch() { ip netns exec "$srv" cat "/proc/sys/net/ipv4/conf/$1/forwarding"; }
# The start turned forwarding on for the tunnel and the uplink; something on
# the board turns it off again.
[ "$(switch wg0)" = 1 ] && [ "$(switch "$uplink")" = 1 ] || fail "the start did not turn forwarding on"
for i in wg0 "$uplink"; do ip netns exec "$srv" sysctl -qw "net.ipv4.conf.$i.forwarding=0"; done

# check: the self-check page into $work/page.html; its time on standard output.
check() {
  local out
  out=$(console -o "$work/page.html" -w '%{http_code} %{time_total}' http://127.0.0.1:8000/check)
  [ "${out%% *}" = 200 ] || fail "the self-check page answered ${out%% *}"
  echo "${out#* }"
}
# verdict ID: pass, warn or fail, as the page's line ID shows it.
verdict() {
  local row
  row=$(tr -d '\n' < "$work/page.html" | grep -o "id=\"check-$1\">.*" | sed 's#</tr>.*##')
  case "$row" in
    *'</i> pass</span>'*) echo pass;; *'</i> warn</span>'*) echo warn;; *'</i> fail</span>'*) echo fail;; *) echo none;;
  esac
}
reason() { tr -d '\n' < "$work/page.html" | grep -o "id=\"check-$1\">.*" | sed 's#</tr>.*##'; }

first=$(check)
[ "$(verdict tunnel)" = pass ] || fail "the tunnel line does not pass: $(reason tunnel)"
[ "$(verdict forwarding)" = fail ] || fail "forwarding off does not fail"
reason forwarding | has "Forwarding is off on wg0 and $uplink" || fail "the forwarding line names no interface"
reason forwarding | has 'value="forwarding"' || fail "no fix button for forwarding"
[ "$(verdict drop-1)" = fail ] || fail "the dropping input chain does not fail"
reason drop-1 | has "table inet hostfw, chain input (nftables) drops incoming packets and accepts none for UDP port 51820" \
  || fail "the dropping chain is not named"
reason drop-1 | has '<button' && fail "a button for a table the console cannot change"
[ "$(verdict public-name)" = fail ] || fail "a public name that points elsewhere does not fail"
reason public-name | has "vpn.example.test resolves to 203.0.113.50, but the public address lookup sees 192.0.2.33" \
  || fail "the public name line does not say where the name points"
[ "$(verdict nat)" = fail ] || fail "no NAT does not fail"
grep -q "Forward UDP port 51820 on the home router to 192.168.50.1" "$work/page.html" || fail "no port-forward note"

# The host's own fixes, by hand: its table gone, a NAT of its own, the name.
ip netns exec "$srv" nft delete table inet hostfw
ip netns exec "$srv" nft -f - <<'NFT'
table ip boardnat {
  chain post { type nat hook postrouting priority 100; policy accept; ip saddr 10.81.0.0/24 masquerade; }
}
NFT
echo "192.0.2.33 vpn.example.test" > "$work/hosts"

# The phone: a client device whose profile reaches the LAN, pinging its host.
ip netns exec "$cli" unshare -m --propagation private sh -c '
  mount -t tmpfs tmpfs /run || exit 9
  wireguard-go wg0 > /dev/null 2>&1 || exit 8
  wg set wg0 private-key "$1/cli.key" peer "$2" endpoint 192.0.2.33:51820 \
    allowed-ips 10.81.0.0/24,192.168.50.0/24 || exit 7
  ip addr add 10.81.0.2/24 dev wg0 && ip link set wg0 up && ip route add 192.168.50.0/24 dev wg0 || exit 6' sh "$work" "$srv_pub" \
  || fail "the client device was not made (status $?)"
ip netns exec "$cli" ping -q -i 0.2 192.168.50.2 > /dev/null 2>&1 &
for _ in $(seq 50); do
  [ "$(in_server wg show wg0 latest-handshakes | awk '{print $2}')" != 0 ] && break
  sleep 0.1
done
[ "$(in_server wg show wg0 latest-handshakes | awk '{print $2}')" != 0 ] || fail "no handshake once the firewall is gone"

second=$(check)
for line in tunnel nat drops public-name mtu; do
  [ "$(verdict "$line")" = pass ] || fail "$line does not pass after the host's fixes: $(reason "$line")"
done
[ "$(verdict forwarding)" = fail ] || fail "forwarding off passes"
[ "$(verdict peer-1)" = fail ] || fail "traffic that goes in and never comes back is not named: $(reason peers)"
reason peer-1 | grep -Eq "phone: [0-9]+ bytes came in while the check watched, and (nothing|only a keepalive) went back" \
  || fail "the one-way peer line says: $(reason peer-1)"

# The console's own fix: the button turns forwarding on, the ping is answered.
[ "$(console -o /dev/null -w '%{http_code} %{redirect_url}' -d action=forwarding http://127.0.0.1:8000/check)" \
  = "303 http://127.0.0.1:8000/check" ] || fail "the fix was not answered with 303 to /check"
[ "$(switch wg0)" = 1 ] && [ "$(switch "$uplink")" = 1 ] || fail "forwarding not on for wg0 and the uplink"
[ "$(switch all)" = 0 ] || fail "the global forwarding switch was changed"
grep -q "self-check: forwarding turned on for wg0, $uplink" "$work/server.log" || fail "the fix was not logged"
ip netns exec "$cli" ping -c 1 -W 2 192.168.50.2 > /dev/null || fail "the LAN host does not answer through the tunnel"

third=$(check)
for line in tunnel forwarding nat drops public-name mtu peers; do
  [ "$(verdict "$line")" = pass ] || fail "$line does not pass after the fixes: $(reason "$line")"
done
grep -q 'value="forwarding"' "$work/page.html" && fail "a fix button after forwarding is on"
# The fix went through the console's forwarding mark: the stop puts the uplink back.
[ "$(console -o /dev/null -w '%{http_code}' -d action=stop http://127.0.0.1:8000/network)" = 303 ] || fail "stop refused"
[ "$(switch "$uplink")" = 0 ] || fail "the stop did not put the uplink's forwarding back"
elapsed=$(( ($(date +%s%N) - began) / 1000000 ))
echo "ok: forwarding, the host's drop, the public name and one-way traffic fail, then pass;" \
  "page ${first}s, ${second}s and ${third}s; test ${elapsed} ms"
