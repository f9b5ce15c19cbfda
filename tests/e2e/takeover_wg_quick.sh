#!/usr/bin/env bash
# A host that already runs WireGuard with wg-quick: wg0 brought up by the real
# wg-quick from its file (its key, one client, NAT lines joined with ; in
# PostUp and PostDown), a client namespace pinging through it to an address
# behind the server that only the NAT makes reachable. A fresh console starts
# and stops without touching wg0; its setup, through the form with the
# takeover choice, takes wg0 over; the client keeps pinging with its old
# profile through a console restart (SIGTERM, start) and a crash (kill -9,
# start). At the end the old file is kept as its named copy and the NAT rules
# are there while the tunnel runs. The server's /etc/wireguard and /run are
# the test's own (a mount namespace kept by a holder process, in which
# wg-quick and every console run, as on one host). Needs root, ip netns,
# nsenter, wg-quick, wireguard-go, iptables and /dev/net/tun.
#
#   bash tests/e2e/takeover_wg_quick.sh <tarnvel-test binary>
set -euo pipefail
bin=$(realpath "$1")
source "$(dirname "$0")/netns_lib.sh"
netns_begin takeover
holders=()
takeover_cleanup() {
  for p in "${holders[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  netns_cleanup
}
trap takeover_cleanup EXIT

# server <-> client on 192.0.2.0/24; server <-> lan on 198.51.100.0/24. The lan
# host has no route back to the tunnel's 10.83.0.0/24: only the server's NAT
# lets its answers reach the client.
netns_pair "tk$id" 192.0.2.1 192.0.2.2
netns_lan "tl$id" 198.51.100.1 198.51.100.2
ip netns exec "$srv" sysctl -qw net.ipv4.ip_forward=1

# A holder per side keeps a mount namespace with its own /etc/wireguard and
# /run: hold NS sets held to its process, once its mounts are made.
hold() {
  ip netns exec "$1" unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /etc/wireguard && mount -t tmpfs tmpfs /run || exit 9
    exec sleep 1000' > /dev/null 2>&1 &
  disown $!
  held=$!
  holders+=("$held")
  for _ in $(seq 50); do
    [ "$(cat "/proc/$held/comm" 2>/dev/null)" = sleep ] && return 0
    sleep 0.1
  done
  fail "no mount namespace for $1"
}
hold "$srv"; srv_hold=$held
hold "$cli"; cli_hold=$held
on_srv() { nsenter -t "$srv_hold" -m -n "$@"; }
on_cli() { nsenter -t "$cli_hold" -m -n "$@"; }

srv_key=$(wg genkey); srv_pub=$(echo "$srv_key" | wg pubkey)
cli_key=$(wg genkey); cli_pub=$(echo "$cli_key" | wg pubkey)
nat_out="tl${id}s"
on_srv sh -c 'umask 077 && cat > /etc/wireguard/wg0.conf' <<CONF
# wg0, as the installer script wrote it
[Interface]
Address = 10.83.0.1/24
ListenPort = 51820
PrivateKey = $srv_key
PostUp = iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -j ACCEPT; iptables -t nat -A POSTROUTING -o $nat_out -j MASQUERADE
PostDown = iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT; iptables -t nat -D POSTROUTING -o $nat_out -j MASQUERADE

[Peer]
# laptop
PublicKey = $cli_pub
AllowedIPs = 10.83.0.2/32
CONF
original=$(on_srv cat /etc/wireguard/wg0.conf)
on_srv wg-quick up wg0 > "$work/wg-quick.log" 2>&1 || { cat "$work/wg-quick.log" >&2; fail "wg-quick up wg0 failed"; }

# The client's profile, as the administrator handed it out long ago.
on_cli sh -c 'umask 077 && cat > /etc/wireguard/wgc.conf' <<CONF
[Interface]
PrivateKey = $cli_key
Address = 10.83.0.2/24

[Peer]
PublicKey = $srv_pub
Endpoint = 192.0.2.1:51820
AllowedIPs = 10.83.0.0/24, 198.51.100.0/24
CONF
on_cli wg-quick up wgc > "$work/wg-quick-client.log" 2>&1 || { cat "$work/wg-quick-client.log" >&2; fail "client up failed"; }

pings() {
  for _ in $(seq 20); do on_cli ping -c 1 -W 1 198.51.100.2 > /dev/null 2>&1 && return 0; done
  return 1
}
nat_rules() { on_srv iptables -t nat -S POSTROUTING | grep -c -- "-o $nat_out -j MASQUERADE" || true; }
pings || fail "no ping through the wg-quick tunnel before the console"
before_dev=$(on_srv wg showconf wg0)

# The console's tools: the ip shim (wireguard-go for a new device), DNS and
# the public lookup faked, and systemctl as on a host where wg0 was brought up
# by hand: the wg-quick@wg0 unit exists, neither enabled nor active.
write_ip_shim
fake_offline_curl
fake_tool systemctl "'is-enabled wg-quick@wg0') echo disabled; exit 1;;
'is-active wg-quick@wg0') echo inactive; exit 3;;"
printf '{"WgInterface":"wg0","AutoStart":true,"HttpListen":"127.0.0.1:8000","NetworkCIDR":"192.168.99.0/24"}\n' \
  > "$work/tarnvel.json"
chmod 600 "$work/tarnvel.json"

run_console() {
  # nsenter itself, not a function, in the background: $! is the console.
  nsenter -t "$srv_hold" -m -n sh -c 'cd "$1" && PATH="$1/bin:/usr/sbin:/usr/bin:/sbin:/bin" exec "$2"' \
    sh "$work" "$bin" >> "$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    console -o /dev/null http://127.0.0.1:8000/login 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the console did not answer"
}
end_console() {  # SIGNAL
  kill "-$1" "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# A fresh console, not set up: its start and stop leave wg0 alone.
run_console
end_console TERM
[ "$(on_srv wg showconf wg0)" = "$before_dev" ] || fail "a console that is not set up changed wg0"
[ "$(on_srv cat /etc/wireguard/wg0.conf)" = "$original" ] || fail "a console that is not set up changed wg0.conf"
pings || fail "no ping after a console that is not set up started and stopped"

# Setup, as the administrator does it: the page offers the takeover first.
run_console
console -o "$work/page.html" http://127.0.0.1:8000/initialize
grep -q 'id="existing-takeover" value="takeover" checked' "$work/page.html" || fail "no takeover offered"
grep -q 'laptop 10.83.0.2/32' "$work/page.html" || fail "the preview lacks the peer"
seen=$(sed -n 's/.*name="takeoverof" value="\([0-9a-f]*\)".*/\1/p' "$work/page.html")
[ -n "$seen" ] || fail "the preview has nothing to confirm it with"
[ "$(console -o "$work/page.html" -w '%{http_code}' -d username=admin -d password=pw \
      -d networkcidr=10.83.0.0/24 -d existing=takeover -d "takeoverof=$seen" -d wginterface=wg1 -d action=save \
      http://127.0.0.1:8000/initialize)" = 303 ] || fail "the takeover was not answered with 303"
grep -q "Taking over wg0" "$work/server.log" || fail "no takeover in the log"
grep -q "wg-quick@wg0 is neither enabled nor active: nothing to stop" "$work/server.log" || fail "the unit was not checked"
pings || fail "no ping through the tunnel taken over"
on_srv wg showconf wg0 | has -x "PrivateKey = $srv_key" || fail "wg0 lost its key"
[ "$(on_srv wg show wg0 listen-port)" = 51820 ] || fail "wg0 lost its port"
[ "$(nat_rules)" = 1 ] || fail "the NAT rule is not there once: $(on_srv iptables -t nat -S)"

# A restart: the stop takes the tunnel down with its PostDown lines, the start
# brings it up with its PostUp lines.
end_console TERM
[ "$(nat_rules)" = 0 ] || fail "the stop left the NAT rule: $(on_srv iptables -t nat -S)"
run_console
pings || fail "no ping after a restart"
[ "$(nat_rules)" = 1 ] || fail "after a restart the NAT rule is not there once: $(on_srv iptables -t nat -S)"

# A crash: the tunnel runs on; the next start adopts it without its PostUp again.
end_console KILL
pings || fail "no ping while the console is down after a crash"
run_console
pings || fail "no ping after a crash restart"
[ "$(nat_rules)" = 1 ] || fail "after a crash restart the NAT rule is not there once: $(on_srv iptables -t nat -S)"

# Nothing the console did not make is gone: the old file is kept, named.
kept=""
for f in $(on_srv ls /etc/wireguard); do
  [ "$f" = wg0.conf ] && continue
  [ "$(on_srv cat "/etc/wireguard/$f")" = "$original" ] && kept=$f
done
[ -n "$kept" ] || fail "the old wg0.conf is not kept: $(on_srv ls -la /etc/wireguard)"
grep -q "$kept" "$work/server.log" || fail "the log does not name the kept copy $kept"
on_srv head -1 /etc/wireguard/wg0.conf | has -x "# This config is automatically generated by tarnvel." \
  || fail "wg0.conf is not the console's reference file"
end_console TERM
echo "ok: a wg-quick tunnel taken over at setup keeps its client and NAT through restarts and a crash; its file is kept as $kept"
