#!/usr/bin/env bash
# The self-check against a real board: the console in a server network
# namespace with wireguard-go for its tunnel, forwarding off as a new
# namespace has it, a host firewall (nft, a table of the host's own) whose
# input chain drops the tunnel's port, and a public name that the board's
# resolver (its /etc/hosts, private to the console) points elsewhere. The page
# fails each of these; the fix button turns forwarding on for the tunnel and
# the uplink alone (the global switch stays off), the firewall table is
# removed, the name is pointed at the address the lookup sees, and the page
# passes them. Namespaces, processes and the work folder are removed on
# every way out. Needs root, ip netns, nft, wireguard-go, curl and /dev/net/tun.
set -euo pipefail
bin=$(realpath "$1")
hash_tool=$(realpath "$2")
source "$(dirname "$0")/netns_lib.sh"
netns_begin chk
began=$(date +%s%N)

netns_pair "chk$id" 192.0.2.33 192.0.2.34
uplink="chk${id}s"
write_ip_shim
# The public-address lookup sees the board's uplink address: no traffic leaves.
fake_tool curl "'-fsS '*) printf 192.0.2.33;;"
echo "203.0.113.50 vpn.example.test" > "$work/hosts"

srv_key=$(wg genkey); srv_pub=$(echo "$srv_key" | wg pubkey)
cli_pub=$(wg genkey | wg pubkey)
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
switch() { ip netns exec "$srv" cat "/proc/sys/net/ipv4/conf/$1/forwarding"; }

first=$(check)
[ "$(verdict tunnel)" = pass ] || fail "the tunnel line does not pass: $(reason tunnel)"
[ "$(verdict forwarding)" = fail ] || fail "forwarding off does not fail"
reason forwarding | grep -q "Forwarding is off on wg0 and $uplink" || fail "the forwarding line names no interface"
reason forwarding | grep -q 'value="forwarding"' || fail "no fix button for forwarding"
[ "$(verdict drop-1)" = fail ] || fail "the dropping input chain does not fail"
reason drop-1 | grep -q "table inet hostfw, chain input (nftables) drops incoming packets and accepts none for UDP port 51820" \
  || fail "the dropping chain is not named"
reason drop-1 | grep -q '<button' && fail "a button for a table the console cannot change"
[ "$(verdict public-name)" = fail ] || fail "a public name that points elsewhere does not fail"
reason public-name | grep -q "vpn.example.test resolves to 203.0.113.50, but the public address lookup sees 192.0.2.33" \
  || fail "the public name line does not say where the name points"
[ "$(verdict nat)" = fail ] || fail "no NAT does not fail"
grep -q "Forward UDP port 51820 on the home router to 192.0.2.33" "$work/page.html" || fail "no port-forward note"

# The fixes: the button for forwarding; the host's own table and name by hand.
[ "$(console -o /dev/null -w '%{http_code} %{redirect_url}' -d action=forwarding http://127.0.0.1:8000/check)" \
  = "303 http://127.0.0.1:8000/check" ] || fail "the fix was not answered with 303 to /check"
[ "$(switch wg0)" = 1 ] && [ "$(switch "$uplink")" = 1 ] || fail "forwarding not on for wg0 and the uplink"
[ "$(switch all)" = 0 ] || fail "the global forwarding switch was changed"
grep -q "Forwarding turned on for wg0" "$work/server.log" || fail "the fix was not logged"
ip netns exec "$srv" nft delete table inet hostfw
ip netns exec "$srv" nft -f - <<'NFT'
table ip boardnat {
  chain post { type nat hook postrouting priority 100; policy accept; ip saddr 10.81.0.0/24 masquerade; }
}
NFT
echo "192.0.2.33 vpn.example.test" > "$work/hosts"

second=$(check)
for line in tunnel forwarding nat drops public-name mtu; do
  [ "$(verdict "$line")" = pass ] || fail "$line does not pass after the fixes: $(reason "$line")"
done
grep -q 'value="forwarding"' "$work/page.html" && fail "a fix button after forwarding is on"
elapsed=$(( ($(date +%s%N) - began) / 1000000 ))
echo "ok: forwarding, the host's drop and the public name fail, then pass; page ${first}s and ${second}s, test ${elapsed} ms"
