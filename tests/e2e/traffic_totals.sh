#!/usr/bin/env bash
# Kept traffic over a real tunnel: the console runs in a server network
# namespace with wireguard-go standing in for the kernel module, and a client
# namespace sends traffic through it. Traffic, a stop and start of the tunnel,
# more traffic, a clean restart of the console, more traffic: the peer's
# totals in the state file are the sum of what each device counted. A kill -9
# leaves the file whole (as it was, or newer); a damaged file costs the
# history, is logged and never stops the start; a quota used up takes the
# peer off until its use is reset or its period turns, across restarts of
# the tunnel and the console; a deleted peer's history goes. Scraped metrics
# follow the same totals.
# Needs root, ip netns, wireguard-go, curl and /dev/net/tun.
set -euo pipefail
bin=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin totals
state=$work/tarnvel-traffic.state

page() { console -o "$work/page.html" -w '%{http_code}' "http://127.0.0.1:8000$1"; }
action() { console -o /dev/null -w '%{http_code}' -d "action=$1" http://127.0.0.1:8000/network; }

netns_pair "ttv$id" 198.51.100.1 198.51.100.2
cli_key=$(wg genkey); cli_pub=$(echo "$cli_key" | wg pubkey)
echo "$cli_key" > "$work/cli.key"
write_ip_shim
fake_offline_curl

console_file "$work/tarnvel.json" "[$(peer_json phone1 phone "$cli_pub" 10.79.0.2)]"

# The console started and listening, its log in server.log (appended to
# console.log across runs).
run_console() {
  [ -f "$work/server.log" ] && cat "$work/server.log" >> "$work/console.log"
  start_console "$bin"
  for _ in $(seq 100); do
    grep -q "Listening on" "$work/server.log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the console never listened"
}
login() {
  [ "$(console -o /dev/null -w '%{http_code}' -d 'username=admin&password=pw' \
        http://127.0.0.1:8000/login)" = 303 ] || fail "login refused"
}
# A clean stop: SIGTERM, and the process waited for.
stop_console() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

run_console
[ "$(console -o /dev/null -w '%{http_code}' -d 'username=admin&password=pw&networkcidr=10.79.0.0/24' \
      http://127.0.0.1:8000/initialize)" = 303 ] || fail "setup refused"
login
srv_pub=$(grep -o '"PublicKey": *"[^"]*"' "$work/tarnvel.json" | grep -v "$cli_pub" | head -1 | sed 's/.*: *"//; s/"$//')

# A fresh client device that shakes hands, then sends count pings of size
# bytes (1000 when not given), interval seconds apart (0.2 when not given).
traffic() {
  local port
  port=$(in_server wg show wg0 listen-port) || fail "no listen port"
  ip -n "$cli" link delete dev wg0 2>/dev/null || true
  ip netns exec "$cli" unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /run || exit 9
    wireguard-go wg0 || exit 8
    wg set wg0 private-key "$1/cli.key" peer "$2" endpoint 198.51.100.1:"$3" allowed-ips 10.79.0.0/24 || exit 7
    ip addr add 10.79.0.2/24 dev wg0 && ip link set wg0 up || exit 6
    for i in 1 2 3 4 5 6 7 8 9 10; do ping -c 1 -W 1 10.79.0.1 > /dev/null && break; done
    ping -q -c "$4" -i "$5" -s "$6" -W 1 10.79.0.1 > /dev/null || exit 1' sh "$work" "$srv_pub" "$port" "$1" "${3:-0.2}" "${2:-1000}" \
    || fail "no traffic through the tunnel (status $?)"
}
# The server device's counters of the peer: "rx tx".
counters() { in_server wg show wg0 transfer | awk -v k="$cli_pub" '$1 == k { print $2, $3 }'; }
# The peer's totals in the state file (gzip-compressed text): "rx tx".
kept() { zcat "$state" | awk '$1 == "peer" && $2 == "phone1" { print $4, $5 }'; }
# Whole: the stream's checksum holds, the text has its first and last lines.
file_whole() {
  zcat "$1" > /dev/null 2>&1 && [ "$(zcat "$1" | head -1)" = "tarnvel-traffic 2" ] && [ "$(zcat "$1" | tail -1)" = "end" ]
}

# 1. Traffic, then a stop and a start of the tunnel.
[ "$(action start)" = 303 ] || fail "start refused"
traffic 5
read -r rx1 tx1 < <(counters)
[ "$rx1" -gt 5000 ] || fail "too little traffic counted: $rx1"
[ "$(action stop)" = 303 ] || fail "stop refused"
# The stop's folds saw the peer online, then off the device.
grep -q "peer phone connected from 198.51.100.2:[0-9]*$" "$work/server.log" || fail "no connected line"
grep -q "peer phone disconnected$" "$work/server.log" || fail "no disconnected line"
[ "$(action start)" = 303 ] || fail "second start refused"

# 2. More traffic, then a clean restart of the console (the tunnel goes down with it).
traffic 8
read -r rx2 tx2 < <(counters)
stop_console
file_whole "$state" || fail "no whole state file after a clean stop"
[ "$(kept)" = "$((rx1 + rx2)) $((tx1 + tx2))" ] || fail "totals after a stop, start and clean stop: $(kept), want $((rx1 + rx2)) $((tx1 + tx2))"
[ "$(zcat "$state" | awk '$1 == "closed" { print (NF - 1) / 4 }')" = 2 ] || fail "not two sessions kept: $(zcat "$state")"

# 3. More traffic on the restarted console; the totals are the sum of all three.
run_console
login
[ "$(action start)" = 303 ] || fail "start after the restart refused"
traffic 3
read -r rx3 tx3 < <(counters)
# Metrics, turned on from the server page: the scrape parses with the
# Prometheus client's parser, and its counters are the kept totals of the
# runs before plus this run's, before and after more traffic.
metrics_token=$(console -d action=on http://127.0.0.1:8000/server/metrics | grep -o 'id="metrics-token">[^<]*' | sed 's/.*>//')
[ "${#metrics_token}" = 43 ] || fail "no metrics token shown"
scrape() {
  [ "$(console -H "Authorization: Bearer $metrics_token" -o "$work/metrics.txt" -w '%{http_code}' \
        http://127.0.0.1:8000/metrics)" = 200 ] || fail "scrape refused: $(cat "$work/metrics.txt")"
}
metric() { /usr/bin/python3 "$(dirname "$0")/../support/metrics_parse.py" "$work/metrics.txt" "$@" || fail "metric $*"; }
scraped_totals() { echo "$(metric tarnvel_peer_received_bytes_total id=phone1) $(metric tarnvel_peer_sent_bytes_total id=phone1)"; }
scrape
[ "$(scraped_totals)" = "$((rx1 + rx2 + rx3)) $((tx1 + tx2 + tx3))" ] \
  || fail "scraped totals $(scraped_totals), want $((rx1 + rx2 + rx3)) $((tx1 + tx2 + tx3))"
[ "$(metric tarnvel_peer_online id=phone1 name=phone address=10.79.0.2)" = 1 ] || fail "peer not online in the metrics"
[ "$(metric tarnvel_peer_enabled id=phone1)" = 1 ] || fail "peer not enabled in the metrics"
[ "$(metric tarnvel_peer_latest_handshake_age_seconds id=phone1)" -le 60 ] || fail "no recent handshake in the metrics"
[ "$(metric tarnvel_interface_up interface=wg0)" = 1 ] || fail "interface not up in the metrics"
[ "$(metric tarnvel_interface_listen_port interface=wg0)" = "$(in_server wg show wg0 listen-port)" ] \
  || fail "listen port in the metrics is not the device's"
[ "$(metric tarnvel_interface_peers interface=wg0)" = 1 ] || fail "not one peer on the interface in the metrics"
ip netns exec "$cli" ping -c 4 -i 0.2 -s 1000 -W 1 10.79.0.1 > /dev/null || fail "no more traffic through the tunnel"
read -r rx3 tx3 < <(counters)
scrape
[ "$(scraped_totals)" = "$((rx1 + rx2 + rx3)) $((tx1 + tx2 + tx3))" ] \
  || fail "scraped totals after more traffic $(scraped_totals), want $((rx1 + rx2 + rx3)) $((tx1 + tx2 + tx3))"
[ "$(page /network)" = 200 ] || fail "dashboard not shown"
tr -d '\n' < "$work/page.html" | grep -o '<tr class="peer">.*</tr>' | has '<td class="usage">' \
  || fail "no 30-day figure on the dashboard row"
[ "$(page /peer/phone1)" = 200 ] || fail "peer page not shown"
grep -q 'id="peer-traffic"' "$work/page.html" && grep -q '<rect x="356" y="0" width="3" height="60" fill="currentColor"><title>' "$work/page.html" \
  || fail "no chart of today's traffic on the peer page"
# The two sessions of the runs before (this one is seen at the next fold).
[ "$(tr -d '\n' < "$work/page.html" | grep -o '<div id="peer-sessions".*</table>' | grep -o '<tr><td>' | wc -l)" = 2 ] \
  || fail "not two sessions on the peer page"
stop_console
want="$((rx1 + rx2 + rx3)) $((tx1 + tx2 + tx3))"
[ "$(kept)" = "$want" ] || fail "totals after three runs: $(kept), want $want"

# 4. A kill -9 while traffic flows leaves the file whole: as it was, or newer.
cp "$state" "$work/before.state"
run_console
login
[ "$(action start)" = 303 ] || fail "start before the kill refused"
traffic 3
page /network > /dev/null
kill -KILL "$server_pid"
wait "$server_pid" || true
server_pid=""
for p in $(ip netns pids "$srv"); do kill -KILL "$p" 2>/dev/null || true; done  # the device goes as at a power cut
file_whole "$state" || fail "state file not whole after kill -9"
ls "$work" | has 'tarnvel-traffic.state.tmp-' && echo "note: a temporary file was left (removed at the next start)"
read -r rxk txk < <(kept)
[ "$rxk" -ge "$((rx1 + rx2 + rx3))" ] || fail "history lost at kill -9"
run_console
grep -q "Traffic totals" "$work/server.log" && fail "a whole file was reported at start"
ls "$work" | has 'tarnvel-traffic.state.tmp-' && fail "temporary file not removed at start"
stop_console

# 5. A damaged file costs the history, is logged, and the console still starts.
head -c 40 "$work/before.state" > "$state"
run_console
grep -q "Traffic totals: ./tarnvel-traffic.state is damaged (cut short), counting afresh" "$work/server.log" \
  || fail "damaged file not logged"
login
[ "$(page /network)" = 200 ] || fail "no dashboard after a damaged file"

# 6. A quota of 2 MB a day: after 3 MB the minute takes the peer off the
# device with the log line, and its pings fail; a stop and start of the
# tunnel and a restart of the console keep the period's use; "Reset use"
# brings it back; 3 MB more take it off again, and the next day's period
# (the test clock a day on) brings it back.
minute() { [ "$(console -o /dev/null -w '%{http_code}' -d "shift=$1" http://127.0.0.1:8000/test/clock)" = 200 ] || fail "no minute"; }
on_device() { in_server wg show wg0 peers | has -x "$cli_pub"; }
peer_form() {
  console -o "$work/page.html" -w '%{http_code}' --data-urlencode "quota=$1" --data-urlencode "publickey=$cli_pub" \
    -d "id=phone1&name=phone&enabled=true&address=10.79.0.2&allowedips=10.79.0.2/32&quotaperiod=day&action=$2" \
    http://127.0.0.1:8000/peer/phone1
}
pings_fail() { ! ip netns exec "$cli" ping -c 2 -i 0.2 -W 1 10.79.0.1 > /dev/null 2>&1; }
[ "$(action start)" = 303 ] || fail "start for the quota refused"
code=$(peer_form "2 MB" save)
[ "$code" = 303 ] || fail "quota not saved: $code"
on_device || fail "the peer is not on the device within its quota"
traffic 190 8000 0.002
read -r qrx qtx < <(counters)
[ "$((qrx + qtx))" -ge 3000000 ] || fail "under 3 MB sent: $qrx $qtx"
minute 0
on_device && fail "the peer over its quota is still on the device"
pings_fail || fail "pings pass over the quota"
grep -q "peer phone: quota of 2 MB used, off until $(date -d tomorrow +%F)$" "$work/server.log" || fail "no quota line"
[ "$(page /network)" = 200 ] && grep -q '>over quota</span>' "$work/page.html" || fail "the dashboard does not say over quota"
[ "$(action stop)" = 303 ] && [ "$(action start)" = 303 ] || fail "tunnel stop and start refused"
on_device && fail "a stop and start of the tunnel forgave the use"
stop_console
run_console
login
[ "$(action start)" = 303 ] || fail "start after the restart refused"
on_device && fail "a restart of the console forgave the use"
[ "$(console -o /dev/null -w '%{http_code}' -d 'id=phone1&action=resetuse' http://127.0.0.1:8000/peer/phone1)" = 303 ] \
  || fail "Reset use refused"
on_device || fail "Reset use did not bring the peer back"
grep -q "peer phone: use reset$" "$work/server.log" || fail "no reset line"
traffic 3
traffic 190 8000 0.002
minute 0
on_device && fail "3 MB after the reset left the peer on"
minute 86400
on_device || fail "the next day's period did not bring the peer back"
grep -q "peer phone: within its quota again, back on wg0$" "$work/server.log" || fail "no back-on line"
traffic 3
minute 0
[ "$(peer_form "" save)" = 303 ] || fail "quota not cleared"
on_device || fail "the peer without a quota is not on the device"

# 7. Deleting the peer deletes its history.
[ "$(console -o /dev/null -w '%{http_code}' -d 'id=phone1&action=delete' http://127.0.0.1:8000/peer/phone1)" = 303 ] \
  || fail "delete refused"
stop_console
file_whole "$state" || fail "no whole state file after the delete"
zcat "$state" | has phone1 && fail "the deleted peer's history is still kept"
echo "ok: totals $want kept across stop/start and a console restart and scraped as metrics; sessions logged and listed; whole after kill -9; damage logged; quota enforced, kept, reset and turned; history deleted with the peer"
