#!/usr/bin/env bash
# Speed limits over a real tunnel: the console runs in a server namespace
# with wireguard-go for the kernel module; client A (limited to 5 Mbit/s down
# and 2 up) and client B (unlimited) each have a namespace of their own and
# run iperf3 at the same time. A stays under each limit with a small margin
# and tc's own counters show its class carried its traffic, while B is not
# held to A's limit; the dashboard shows A's limits and its rate now. A save
# changes A's class alone, live; the self-check flags a limit the kernel no
# longer carries and passes again after a restart; the stop removes every
# queue the console made, and a queue of another interface stays as it was.
# The measured rates are printed ("measured: ...") for bench/speed_limits.sh.
# SPEED_SECONDS (2) is the length of each iperf3 run.
# Needs root, ip netns, tc, wireguard-go, iperf3, python3 and curl.
set -euo pipefail
bin=$1
secs=${SPEED_SECONDS:-2}
source "$(dirname "$0")/netns_lib.sh"
netns_begin slim

page() { console -o "$work/page.html" -w '%{http_code}' "http://127.0.0.1:8000$1"; }
action() { console -o /dev/null -w '%{http_code}' -d "action=$1" http://127.0.0.1:8000/network; }
tcs() { ip netns exec "$srv" tc "$@"; }

netns_pair "sla$id" 198.51.100.1 198.51.100.2   # client A
netns_lan "slb$id" 198.51.101.1 198.51.101.2    # client B
cliB=$lan
# Another interface's queue, which the console must leave as it is.
tcs qdisc add dev "slb${id}s" root handle 5: tbf rate 1gbit burst 1mb latency 50ms

a_key=$(wg genkey); a_pub=$(echo "$a_key" | wg pubkey)
b_key=$(wg genkey); b_pub=$(echo "$b_key" | wg pubkey)
echo "$a_key" > "$work/a.key"; echo "$b_key" > "$work/b.key"
write_ip_shim
fake_offline_curl
# A also routes a network and an IPv6 address: its packets pass the networks'
# table before they find their bucket of single addresses.
peer_a=$(peer_json peerA00000000000000a phoneA "$a_pub" 10.79.0.2 |
  sed 's#"AllowedIPs":"[^"]*"#"AllowedIPs":"10.79.0.2/32, 10.80.0.0/24, fd79::2/128"#; s/}$/,"RateDown":"5","RateUp":"2"}/')
console_file "$work/tarnvel.json" "[$peer_a,$(peer_json peerB00000000000000b phoneB "$b_pub" 10.79.0.3)]"

start_console "$bin"
await_console
[ "$(console -o /dev/null -w '%{http_code}' -d 'username=admin&password=pw&networkcidr=10.79.0.0/24' \
      http://127.0.0.1:8000/initialize)" = 303 ] || fail "setup refused"
[ "$(console -o /dev/null -w '%{http_code}' -d 'username=admin&password=pw' http://127.0.0.1:8000/login)" = 303 ] \
  || fail "login refused"
srv_pub=$(grep -o '"PublicKey": *"[^"]*"' "$work/tarnvel.json" | grep -v "$a_pub\|$b_pub" | head -1 | sed 's/.*: *"//; s/"$//')
[ "$(action start)" = 303 ] || fail "start not answered with 303"
ip -n "$srv" link show dev wg0 > /dev/null || fail "no wg0 after Start"
grep -q "speed limits: 1 peer limited on wg0" "$work/server.log" || fail "no limits applied at the start"
tcs qdisc show dev wg0 | has "qdisc htb 7476: root" || fail "no HTB root on wg0"
ip -n "$srv" link show dev ifb-wg0 > /dev/null || fail "no ifb device"
[ "$(tcs filter show dev wg0 | grep -c 'flowid 7476:2')" = 3 ] || fail "A has not 3 filters on wg0: $(tcs filter show dev wg0)"
[ "$(tcs filter show dev ifb-wg0 | grep -c 'flowid 7476:2')" = 3 ] || fail "A has not 3 filters on ifb-wg0"
grep -q "speed limits: tc" "$work/server.log" && fail "tc refused a line"

# client NS KEY ADDRESS ENDPOINT: a wireguard-go client with its control
# socket in a mount namespace of its own, left running.
client() {
  local port
  port=$(in_server wg show wg0 listen-port)
  ip netns exec "$1" unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /run || exit 9
    wireguard-go wg0 2>/dev/null || exit 8
    wg set wg0 private-key "$1" peer "$2" endpoint "$3:$4" allowed-ips 10.79.0.0/24 || exit 7
    ip addr add "$5/24" dev wg0 && ip link set wg0 up || exit 6
    for i in 1 2 3 4 5 6 7 8 9 10; do ping -c 1 -W 1 10.79.0.1 > /dev/null && exit 0; done
    exit 1' sh "$2" "$srv_pub" "$4" "$port" "$3"
}
client "$cli" "$work/a.key" 10.79.0.2 198.51.100.1 || fail "client A: no ping through the tunnel (status $?)"
client "$cliB" "$work/b.key" 10.79.0.3 198.51.101.1 || fail "client B: no ping through the tunnel (status $?)"

ip netns exec "$srv" iperf3 -s -D -B 10.79.0.1 -p 5201
ip netns exec "$srv" iperf3 -s -D -B 10.79.0.1 -p 5202
sleep 0.2
mbits() { python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]/1e6, 2))' "$1"; }
# both DIRECTION: A and B at the same time, down (-R: the board sends) or up.
both() {
  ip netns exec "$cli" iperf3 -c 10.79.0.1 -p 5201 -t "$secs" -J $2 > "$work/a-$1.json" &
  local a=$!
  ip netns exec "$cliB" iperf3 -c 10.79.0.1 -p 5202 -t "$secs" -J $2 > "$work/b-$1.json" || fail "client B's iperf3 failed ($1)"
  wait "$a" || fail "client A's iperf3 failed ($1)"
}
sent() { tcs -s class show dev "$1" | awk -v c="class htb $2 " 'index($0, c) == 1 {getline; print $2}'; }

# Down, with two views of the dashboard during it: A's limits and its rate now.
both down -R &
runs=$!
sleep 0.6; page /network > /dev/null; sleep 1.1
[ "$(page /network)" = 200 ] || fail "dashboard not shown"
wait "$runs"
row=$(tr -d '\n' < "$work/page.html" | grep -o '<tr class="peer">.*</tr>' | sed 's#</tr>.*##')
echo "$row" | grep -Eq 'limit <span class="limit-down"><i class="bi bi-download"></i> 5 Mbit/s \(now [0-9.]+ [kM]bit/s\)</span> <span class="limit-up"><i class="bi bi-upload"></i> 2 Mbit/s' \
  || fail "the dashboard does not show A's limits and rate: $row"
both up ""
a_down=$(mbits "$work/a-down.json") a_up=$(mbits "$work/a-up.json")
b_down=$(mbits "$work/b-down.json") b_up=$(mbits "$work/b-up.json")
echo "measured: A down $a_down Mbit/s (limit 5), A up $a_up Mbit/s (limit 2), B down $b_down Mbit/s, B up $b_up Mbit/s (unlimited), ${secs} s each"
python3 - "$a_down" "$a_up" "$b_down" "$b_up" <<'PY' || fail "rates outside their bounds"
import sys
a_down, a_up, b_down, b_up = map(float, sys.argv[1:])
assert 0 < a_down <= 5 * 1.1, f"A down {a_down}"
assert 0 < a_up <= 2 * 1.1, f"A up {a_up}"
# B is not held to A's limit
assert b_down > 5 * 2, f"B down {b_down}"
assert b_up > 2 * 2, f"B up {b_up}"
PY
# tc's counters: A's class carried A's bytes each way; B's went by the default class.
a_bytes_down=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"])' "$work/a-down.json")
a_bytes_up=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bytes"])' "$work/a-up.json")
[ "$(sent wg0 7476:2)" -ge "$a_bytes_down" ] || fail "A's class on wg0 carried $(sent wg0 7476:2) of $a_bytes_down bytes"
[ "$(sent ifb-wg0 7476:2)" -ge "$a_bytes_up" ] || fail "A's class on ifb-wg0 carried $(sent ifb-wg0 7476:2) of $a_bytes_up bytes"
[ "$(sent wg0 7476:ffff)" -gt "$a_bytes_down" ] || fail "B's traffic did not take the default class"

# A save changes A's class alone, live, without a restart of the tunnel.
ifindex=$(cat "/sys/class/net/lo/ifindex"; ip -n "$srv" -o link show dev wg0 | cut -d: -f1)
form="id=peerA00000000000000a&name=phoneA&enabled=on&address=10.79.0.2&allowedips=10.79.0.2/32,10.80.0.0/24,fd79::2/128"
saved=$(console -o "$work/page.html" -w '%{http_code}' --data "$form&ratedown=3&rateup=2" \
  --data-urlencode "publickey=$a_pub" http://127.0.0.1:8000/peer)
[ "$saved" = 303 ] || fail "peer save refused ($saved)"
tcs class show dev wg0 | has "class htb 7476:2 root .*rate 3Mbit" || fail "A's down class not changed to 3 Mbit/s"
tcs class show dev ifb-wg0 | has "class htb 7476:2 root .*rate 2Mbit" || fail "A's up class not kept"
grep -q "speed limits: peer phoneA limited to 3 Mbit/s down, 2 Mbit/s up on wg0" "$work/server.log" || fail "no log line of the change"
[ "$ifindex" = "$(cat "/sys/class/net/lo/ifindex"; ip -n "$srv" -o link show dev wg0 | cut -d: -f1)" ] \
  || fail "the tunnel was made anew for a limit"
grep -q '"RateDown": "3"' "$work/tarnvel.json" || fail "the new limit is not in the file"

# The self-check passes, flags the up limit once its queue is gone, and passes after a restart.
check_limits() { page /check > /dev/null; tr -d '\n' < "$work/page.html" | grep -o 'Speed limits.\{0,400\}'; }
check_limits | has "carries the limits of 1 peer" || fail "self-check: limits not passed: $(check_limits)"
tcs qdisc del dev ifb-wg0 root
check_limits | has "does not carry these limits.*phoneA (2 Mbit/s up)" || fail "self-check: missing limit not flagged: $(check_limits)"
[ "$(action restart)" = 303 ] || fail "restart not answered"
check_limits | has "carries the limits of 1 peer" || fail "self-check: not passed after the restart: $(check_limits)"

# The last limit gone, the queues go, the tunnel running; the first one back makes them again.
save_a() {
  console -o "$work/page.html" -w '%{http_code}' --data "$form&ratedown=$1&rateup=$2" \
    --data-urlencode "publickey=$a_pub" http://127.0.0.1:8000/peer
}
[ "$(save_a "" "")" = 303 ] || fail "peer save without limits refused"
if tcs qdisc show dev wg0 | grep -E "htb|ingress"; then fail "wg0's queues left after the last limit"; fi
if ip -n "$srv" link show dev ifb-wg0 > /dev/null 2>&1; then fail "ifb-wg0 left after the last limit"; fi
grep -q "speed limits: no peer limited, the queues of wg0 removed" "$work/server.log" || fail "no log line of the last limit"
[ "$(save_a 1 "")" = 303 ] || fail "peer save with a limit refused"
tcs class show dev wg0 | has "class htb 7476:2 root .*rate 1Mbit" || fail "the first limit made no class"

# The stop removes every queue the console made, and no other.
[ "$(action stop)" = 303 ] || fail "stop not answered"
if ip -n "$srv" link show dev ifb-wg0 > /dev/null 2>&1; then fail "ifb-wg0 still there after the stop"; fi
if tcs qdisc show | grep -E "htb|ingress|fq_codel" | grep -v "dev slb${id}s"; then fail "a queue of the console left after the stop"; fi
tcs qdisc show dev "slb${id}s" | has "qdisc tbf 5: root" || fail "another interface's queue was touched"
grep -q "speed limits: the queues of wg0 removed" "$work/server.log" || fail "no log line of the removal"
echo "ok: A held to its limits and counted by its class, B not; live change, self-check and stop"
