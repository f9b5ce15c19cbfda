#!/usr/bin/env bash
# `tarnvel import` of a wg-quick file while the console runs its tunnel: the
# running wireguard-go device takes the file's server key and port and every
# peer (preshared key, endpoint, keep-alive, IPv4 and IPv6 networks, a peer
# without any) with no restart, and `wg showconf` holds what the file
# described beside the peer that was there before. A broken file changes
# neither the configuration file nor the device. A backup exported before,
# restored from the server page, puts file and device back as they were. The server runs in a network
# namespace with private /etc/wireguard and /run; the command runs inside it.
# Needs root, ip netns, nsenter, wireguard-go and /dev/net/tun.
#
#   bash tests/e2e/import_wg_quick.sh <tarnvel-test binary> <bcrypt_hash helper>
set -euo pipefail
bin=$(realpath "$1")
hash_tool=$(realpath "$2")
source "$(dirname "$0")/netns_lib.sh"
netns_begin import

netns_pair "si$id" 192.0.2.41 192.0.2.42
write_ip_shim
fake_offline_curl

old_key=$(wg genkey); old_pub=$(echo "$old_key" | wg pubkey)
kept_pub=$(wg genkey | wg pubkey)
hash=$("$hash_tool" pw)
console_file "$work/tarnvel.json" "[$(peer_json kept kept "$kept_pub" 10.81.0.2)]" "$hash" 10.81.0.0/24 \
  "$(server_json 10.81.0.1 10.81.0.0/24 192.0.2.41 "$old_key" "$old_pub")"

start_console "$bin"
for _ in $(seq 100); do
  [ "$(in_server wg show wg0 listen-port 2>/dev/null)" = 51820 ] && break
  sleep 0.1
done
[ "$(in_server wg show wg0 listen-port)" = 51820 ] || fail "the tunnel did not start on 51820"

# The command as the administrator runs it on the board: in the console's namespaces.
tarnvel() { in_server env PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" "$bin" --config "$work/tarnvel.json" "$@"; }

new_key=$(wg genkey); new_pub=$(echo "$new_key" | wg pubkey)
p1=$(wg genkey | wg pubkey); p2=$(wg genkey | wg pubkey); p3=$(wg genkey | wg pubkey)
psk=$(wg genpsk)

tarnvel export > "$work/backup.json" || fail "export failed"
cmp -s "$work/backup.json" "$work/tarnvel.json" || fail "the export is not the file byte for byte"

# A broken file first: a peer outside the client network.
cat > "$work/broken.conf" <<CONF
[Interface]
PrivateKey = $new_key
Address = 10.81.0.1/24

[Peer]
PublicKey = $p1
AllowedIPs = 10.99.0.5/32
CONF
before=$(cat "$work/tarnvel.json")
before_dev=$(in_server wg showconf wg0)
if out=$(tarnvel import "$work/broken.conf" 2>&1); then fail "a broken file was imported: $out"; fi
[ "$out" = "tarnvel: $work/broken.conf: line 5: the address 10.99.0.5 is outside the client network 10.81.0.0/24; nothing changed" ] \
  || fail "unexpected refusal: $out"
[ "$(cat "$work/tarnvel.json")" = "$before" ] || fail "a refused import changed the configuration file"
[ "$(in_server wg showconf wg0)" = "$before_dev" ] || fail "a refused import changed the device"

cat > "$work/wg0.conf" <<CONF
# wg0 as an installer script left it
[Interface]
Address = 10.81.0.1/24, fd00:81::1/64
ListenPort = 51830
PrivateKey = $new_key
PostUp = true
PostDown = true

### Client phone
[Peer]
PublicKey = $p1
PresharedKey = $psk
AllowedIPs = 10.81.0.3/32
Endpoint = 192.0.2.42:41000
PersistentKeepalive = 25

[Peer] # Name = office
PublicKey = $p2
AllowedIPs = 10.81.0.4/32, fd00:81::4/128, 192.168.50.0/24

[Peer]
PublicKey = $p3
CONF
out=$(tarnvel import "$work/wg0.conf" 2>&1) || fail "import failed: $out"
echo "$out" | has -x "Imported the server and 3 peers from $work/wg0.conf." || fail "no summary line: $out"
# The running device takes the imported peers in one batch, not a command each.
[ "$(echo "$out" | grep -c 'wg addconf wg0 /dev/stdin$')" = 1 ] || fail "the peers did not go in one batch: $out"
if echo "$out" | has 'wg set wg0 peer'; then fail "peers were put one by one: $out"; fi

# The device, one line per peer with its allowed networks sorted, against the file.
device() {
  in_server wg show wg0 dump | {
    read -r key _ port _ && echo "interface $key $port"
    while read -r pub psk endpoint allowed _ _ _ keepalive; do
      echo "peer $pub $psk $endpoint $(echo "$allowed" | tr , '\n' | sort | paste -sd,) $keepalive"
    done
  } | sort
}
expected=$(sort <<EOF
interface $new_key 51830
peer $kept_pub (none) (none) 10.81.0.2/32 off
peer $p1 $psk 192.0.2.42:41000 10.81.0.3/32 25
peer $p2 (none) (none) 10.81.0.4/32,192.168.50.0/24,fd00:81::4/128 off
peer $p3 (none) (none) (none) off
EOF
)
got=$(device)
[ "$got" = "$expected" ] || fail "the device does not match the file:
--- got
$got
--- expected
$expected
--- wg showconf
$(in_server wg showconf wg0)"
ip -n "$srv" -o -4 addr show dev wg0 | has 'inet 10\.81\.0\.1/24' || fail "the device lacks 10.81.0.1 with the client network's prefix"

# The backup taken before the import, restored from the server page: the file
# is the backup byte for byte, the imported one is kept beside it, and the
# running device is the one the backup describes again.
imported=$(cat "$work/tarnvel.json")
[ "$(console -o /dev/null -w '%{http_code}' -d username=admin -d password=pw \
      http://127.0.0.1:8000/login)" = 303 ] || fail "login refused"
[ "$(console -o "$work/page.html" -w '%{http_code}' -F "backup=@$work/backup.json" \
      http://127.0.0.1:8000/server/restore)" = 303 ] || fail "the restore was not answered with 303"
cmp -s "$work/backup.json" "$work/tarnvel.json" || fail "the restored file is not the backup byte for byte"
[ "$(cat "$work/tarnvel.json.previous")" = "$imported" ] || fail "the replaced file was not kept"
expected=$(sort <<EOF
interface $old_key 51820
peer $kept_pub (none) (none) 10.81.0.2/32 off
EOF
)
got=$(device)
[ "$got" = "$expected" ] || fail "after the restore the device does not match the backup:
--- got
$got
--- expected
$expected"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "server exit status $status"
echo "ok: an imported wg-quick file is on the running device; a broken one changes nothing; a restored backup puts file and device back"
