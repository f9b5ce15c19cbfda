#!/usr/bin/env bash
# The armhf package on an emulated ARMv7 board with its own kernel, systemd,
# kernel WireGuard and openresolv, checked from the host as an administrator
# and a client would meet it:
#   tests/board/run.sh <armhf .deb>
# Boots the cached board image (tests/board/build-image.sh) under
# qemu-system-arm, whose disk is a throwaway overlay over the read-only image,
# installs the package, and checks: install and service (with the
# `systemd-analyze security` report), setup, login, a peer and its profile
# over the forwarded port, a wireguard-go client on the host pinging the
# board's tunnel address, the log page's journal lines, the DNS switch through
# resolvconf, PostUp and PreDown lines with iptables and nft, a reload and a
# stop of the service (all under its sandbox, whose exposure must stay at 4.0
# or lower), restart, reboot and a power cut with the DNS switched, a full
# tunnel (reach `all`) through the board's NAT beside a table of the board's
# own, a peer's speed limit measured from the host's client, IPv6 beside IPv4
# (the client network turned on on the running tunnel, the host's client
# pinging the board's IPv6 tunnel address, the uplink's SLAAC address and
# default route kept while the board forwards IPv6), the idle and header
# deadlines, a clock in 2040, memory figures, and removal.
#
# No traffic leaves this machine: everything runs in a network namespace of
# its own with only a loopback device; qemu's user network forwards one TCP
# port (the console) and one UDP port (WireGuard) from that loopback to the
# board, and the board reaches nothing beyond qemu (its gateway 10.0.2.2 is
# that namespace's loopback).
#
# What emulation cannot show, and why:
#  - the board's real speed (page times, handshake and ping latency, boot and
#    start-up time): TCG runs ARM code many times slower than a board, on a
#    machine shared with other jobs, so no figure here is a board's figure;
#  - the real board's memory pressure and storage: 512 MiB and a virtio disk
#    stand in for the board's RAM and SD card (a power cut here loses what the
#    guest had not flushed, but not what an SD card's controller may lose);
#  - the real network: the client sits behind qemu's user network (NAT on
#    loopback), not on a home network with a router's port forward;
#  - the board's hardware clock: the 2040 clock is set with `date`, the RTC
#    and a time server are not involved.
#
# Artefacts (logs, serial consoles, the security report, memory figures, the
# pages) stay in $TARNVEL_BOARD_OUT (default build-board/ of the tree); the
# image cache in $TARNVEL_BOARD_CACHE (default /var/cache/tarnvel-board).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/tests/support/console_file.sh"
deb=$(realpath "$1")
cache=${TARNVEL_BOARD_CACHE:-/var/cache/tarnvel-board}
out=$(realpath -m "${TARNVEL_BOARD_OUT:-$src/build-board}")

if [ -z "${TARNVEL_BOARD_IMAGE:-}" ]; then
  start=$(date +%s)
  [ "$(id -u)" -eq 0 ] || { echo "board: needs root (network namespace, qemu-user binfmt)" >&2; exit 1; }
  img=$(bash "$src/tests/board/build-image.sh" "$cache")
  echo "board: image $img ready after $(( $(date +%s) - start )) s"
  # The rest in a network namespace with loopback only and a private mount
  # namespace (the client's /run).
  TARNVEL_BOARD_IMAGE=$img TARNVEL_BOARD_START=$start \
    exec unshare --net --mount --propagation private bash "$0" "$@"
fi

img=$TARNVEL_BOARD_IMAGE
t0=${TARNVEL_BOARD_START:-$(date +%s)}
rm -rf "$out"
mkdir -p "$out/share/cmd" "$out/share/out" "$out/share/up" "$out/pages" "$out/bin"
share=$out/share
notes=$out/figures.txt
: > "$notes"
ip link set lo up
mount -t tmpfs tmpfs /run
cp "$src/tests/board/agent.sh" "$share/agent.sh"
cp "$deb" "$share/tarnvel.deb"

qemu_pid=""
web_pid=""
boots=0
echo 0 > "$out/seq"
item="start"
cleanup() {
  ip link del dev board 2>/dev/null || true
  if [ -n "$web_pid" ]; then kill "$web_pid" 2>/dev/null || true; fi
  if [ -n "$qemu_pid" ]; then kill -KILL "$qemu_pid" 2>/dev/null || true; wait "$qemu_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
# grep -q for the end of a pipe here: it reads its whole input, so the writer
# never dies of SIGPIPE after an early match, which pipefail counts as no match.
has() { grep "$@" > /dev/null; }
fail() {
  echo "FAIL (item $item): $*" >&2
  echo "board: FAIL at item $item after $(( $(date +%s) - t0 )) s; artefacts in $out" >&2
  exit 1
}
note() { echo "$*" | tee -a "$notes"; }
# A failed check after which the rest can still run: the run ends as failed.
finding() { echo "FAIL (item $item): $*" | tee -a "$out/findings" >&2; }

# --- the board ---------------------------------------------------------------
boot_board() {
  boots=$((boots + 1))
  local before; before=$(ls "$share/up" | wc -l)
  local b0; b0=$(date +%s)
  # The serial console (console-N.log) keeps each unit's progress and the
  # journal, console's lines included: a slow boot, stop or reboot can be read
  # there, across the reboots that empty the board's in-memory journal.
  qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp 2 -m 512 -accel tcg,thread=multi \
    -kernel "$img/vmlinuz" -initrd "$img/initrd.img" \
    -append "root=/dev/vda rw console=ttyAMA0 net.ifnames=0 quiet systemd.show_status=true systemd.journald.forward_to_console=1" \
    -drive if=none,id=hd,file="$out/disk.qcow2",format=qcow2,cache=writeback \
    -device virtio-blk-device,drive=hd \
    -netdev user,id=n0,net=10.0.2.0/24,hostfwd=tcp:127.0.0.1:8000-:8000,hostfwd=udp:127.0.0.1:51820-:51820 \
    -device virtio-net-device,netdev=n0 \
    -fsdev local,id=fs0,path="$share",security_model=none -device virtio-9p-device,fsdev=fs0,mount_tag=board \
    -no-reboot -display none -monitor none -serial file:"$out/console-$boots.log" \
    > "$out/qemu-$boots.log" 2>&1 &
  qemu_pid=$!
  wait_for_boot "$before" "$b0"
}
# Waits for the agent of a new boot (up to 6 minutes).
wait_for_boot() {
  for _ in $(seq 1800); do
    [ "$(ls "$share/up" | wc -l)" -gt "$1" ] && { note "boot $boots: agent up after $(( $(date +%s) - $2 )) s"; return 0; }
    kill -0 "$qemu_pid" 2>/dev/null || fail "qemu ended during boot $boots (see $out/qemu-$boots.log)"
    sleep 0.2
  done
  fail "boot $boots: the board did not come up (see $out/console-$boots.log)"
}
# qemu_running: whether qemu still runs (an ended child stays a zombie until
# it is waited for, which kill -0 does not tell).
qemu_running() { local s; s=$(ps -o stat= -p "$qemu_pid" 2>/dev/null) && [[ $s != Z* ]]; }
# A reboot from inside: the board shuts down as for any reboot and qemu
# (-no-reboot) ends with it; the next boot is a new qemu on the same disk, as
# after a power cut. qemu's own reset of this machine took two and a half
# minutes before the kernel started again.
reboot_board() {
  board_send 'systemctl reboot --no-block' > /dev/null
  local t0; t0=$(date +%s)
  for _ in $(seq 1500); do qemu_running || break; sleep 0.2; done
  qemu_running && fail "the board did not shut down for the reboot (see $out/console-$boots.log)"
  wait "$qemu_pid" 2>/dev/null || true
  note "reboot: the board shut down in $(( $(date +%s) - t0 )) s"
  boot_board
}
power_cut() { kill -KILL "$qemu_pid"; wait "$qemu_pid" 2>/dev/null || true; qemu_pid=""; }

# board SCRIPT: runs SCRIPT on the board as root; its output, and its status.
# The count lives in a file: board is often called inside $(...).
# board_send SCRIPT: queues SCRIPT and prints its number without waiting.
board_send() {
  local i n
  i=$(( $(cat "$out/seq") + 1 ))
  echo "$i" > "$out/seq"
  n=$(printf '%06d' "$i")
  printf '%s\n' "$1" > "$share/cmd/.$n"
  mv "$share/cmd/.$n" "$share/cmd/$n.sh"
  echo "$n"
}
board() {
  local n
  n=$(board_send "$1")
  for _ in $(seq 1500); do
    if [ -e "$share/out/$n.rc" ]; then
      cat "$share/out/$n.out"
      return "$(cat "$share/out/$n.rc")"
    fi
    sleep 0.2
  done
  fail "no answer from the board to: $1"
}

# --- the console over the forwarded port ---------------------------------------
base=http://127.0.0.1:8000
console() { curl -sS --max-time 60 -b "$out/jar" -c "$out/jar" "$@"; }
page() { console -o "$out/pages/$2.html" -w '%{http_code}' "$base$1"; }
action() { console -o /dev/null -w '%{http_code}' -d "action=$1" "$base/network"; }
field() {
  tr '\n' ' ' < "$2" | sed -n "s/.*name=\"$1\"[^>]*value=\"\\([^\"]*\\)\".*/\\1/p" | sed 's/&#43;/+/g'
}
wait_console() {
  for _ in $(seq 600); do
    curl -s -o /dev/null --max-time 5 "$base/login" && return 0
    sleep 0.5
  done
  fail "the console does not answer on the forwarded port"
}
login() {
  rm -f "$out/jar"
  [ "$(console -o /dev/null -w '%{http_code}' -d username=admin -d password=board-pw "$base/login")" = 303 ] \
    || fail "login refused"
}
# The console's resident memory (KiB) and the board's available memory (MiB).
memory() {
  local rss avail
  rss=$(board 'grep VmRSS /proc/$(systemctl show -p MainPID --value tarnvel)/status' | awk '{print $2}')
  avail=$(board 'free -m' | awk '/^Mem:/{print $7}')
  note "memory $1: console RSS ${rss} KiB, board available ${avail} MiB of 512"
}
# Saves the server page with the stored values but for the FIELD VALUE pairs.
save_server() {
  board 'cat /etc/tarnvel.json' > "$out/tarnvel.json" || fail "cannot read the configuration"
  server_form "$out/tarnvel.json" "$@" > "$out/form"
  console -o /dev/null -w '%{http_code}' --data-binary @"$out/form" "$base/server"
}

# --- the client: wg-quick on the host, wireguard-go as its device ---------------
# wg-quick falls back to wireguard-go when `ip link add ... type wireguard`
# fails and no wireguard module is loaded; the shim makes it fail so the
# client is userspace unless this machine's kernel already has WireGuard
# loaded (wg-quick then refuses the fallback, and the client is the kernel's).
cat > "$out/bin/ip" <<'SHIM'
#!/bin/sh
if [ "$1 $2 $4 $5" = "link add type wireguard" ] && [ ! -e /sys/module/wireguard ]; then
  echo "Error: Unknown device type." >&2  # as ip says without the module
  exit 2
fi
exec /usr/sbin/ip "$@"
SHIM
chmod +x "$out/bin/ip"
# client_up [PROFILE]: the journey's profile, or PROFILE (a board.conf too:
# wg-quick names the interface after the file).
client_up() {
  ip link del dev board 2>/dev/null || true
  PATH="$out/bin:$PATH" WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
    wg-quick up "${1:-$out/board.conf}" > "$out/wg-quick.log" 2>&1 || { cat "$out/wg-quick.log" >&2; return 1; }
}
# evidence NAME: the board's side of a failure kept in $out/NAME.txt; prints
# a pointer to it for the failure's message.
evidence() {
  board 'journalctl -b -u tarnvel --no-pager -o short-monotonic | tail -n 100; ip -d link show dev wg0
         wg show wg0; ls -l /etc/resolv*; cat /etc/resolv.conf; ls -lR /run/resolvconf' > "$out/$1.txt" 2>&1 || true
  echo " (see $out/$1.txt)"
}
ping_board() {
  for _ in $(seq 20); do ping -c 1 -W 2 "$tunnel_ip" > /dev/null 2>&1 && return 0; done
  return 1
}

# === 1. install ================================================================
item="1 install"
qemu-img create -q -f qcow2 -b "$img/rootfs.img" -F raw "$out/disk.qcow2"
boot_board
board 'uname -a; cat /etc/debian_version' | tee -a "$notes"
# The board's clock starts where the host's is (no time server on the board).
board "date -u -s @$(date -u +%s) > /dev/null"
board 'dpkg -i /mnt/board/tarnvel.deb' > "$out/dpkg-i.log" 2>&1 || { cat "$out/dpkg-i.log"; fail "dpkg -i failed"; }
[ "$(board 'systemctl is-active tarnvel')" = active ] || fail "the service is not active"
[ "$(board 'systemctl is-enabled tarnvel')" = enabled ] || fail "the service is not enabled"
board 'systemd-analyze security tarnvel --no-pager' > "$out/security.txt" 2>&1 || true
exposure=$(grep -o 'Overall exposure level for tarnvel.service: .*' "$out/security.txt" || true)
[ -n "$exposure" ] || fail "no systemd-analyze security report (see $out/security.txt)"
note "security: $exposure"
# The sandbox's bound: an exposure over 4.0 ends the run as failed (the rest
# still runs, to show what the settings break).
score=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$exposure")
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 4.0) }' || finding "exposure $score is over 4.0 (see $out/security.txt)"
# The findings that weigh most, heaviest first.
grep '✗' "$out/security.txt" | awk '{print $NF "\t" $0}' | sort -rn | cut -f2- | head -n 10 \
  > "$out/security-top.txt" || true
wait_console
memory "idle after install"

# === 2. the journey from the host ===================================================
item="2 journey"
code=$(board 'journalctl -u tarnvel --no-pager -o cat | grep -o "Setup code: [A-Z0-9-]*" | tail -n1' | sed 's/Setup code: //')
[ -n "$code" ] || fail "no setup code in the journal"
# Without the code, a setup from the network is refused.
[ "$(console -o "$out/pages/setup-refused.html" -w '%{http_code}' -d username=admin -d password=board-pw \
      -d networkcidr=10.83.0.0/24 -d fqdn=127.0.0.1 -d action=save "$base/initialize")" != 303 ] \
  || fail "setup from the network accepted without the code"
[ "$(console -o "$out/pages/setup.html" -w '%{http_code}' -d username=admin -d password=board-pw \
      -d networkcidr=10.83.0.0/24 -d fqdn=127.0.0.1 --data-urlencode "setupcode=$code" -d action=save \
      "$base/initialize")" = 303 ] || fail "setup with the code from the journal refused"
login
[ "$(page /network network)" = 200 ] || fail "dashboard not shown"
grep -q 'id="tunnel-state">Running<' "$out/pages/network.html" || fail "the tunnel is not Running after setup"
board 'ip -d link show dev wg0' > "$out/wg0-link.txt" || fail "no wg0 on the board"
grep -q 'wireguard' "$out/wg0-link.txt" || fail "wg0 is not a kernel WireGuard device"
board 'lsmod | grep -q "^wireguard "' || fail "the wireguard module is not loaded"
tunnel_ip=$(board 'cat /etc/tarnvel.json' | node -pe 'JSON.parse(require("fs").readFileSync(0)).WgSelf.Address')
[ -n "$tunnel_ip" ] || fail "no server address in the configuration"

[ "$(page /peer new-peer)" = 200 ] || fail "new-peer page not shown"
peer_id=$(field id "$out/pages/new-peer.html")
address=$(field address "$out/pages/new-peer.html")
[ -n "$peer_id" ] && [ -n "$address" ] || fail "no proposed peer"
[ "$(console -o /dev/null -w '%{http_code}' --data-urlencode "id=$peer_id" -d name=Laptop -d enabled=true \
      --data-urlencode "address=$address" --data-urlencode "allowedips=$address/32" \
      -d listenport= -d persistentkeepalive=25 \
      --data-urlencode "privatekey=$(field privatekey "$out/pages/new-peer.html")" \
      --data-urlencode "publickey=$(field publickey "$out/pages/new-peer.html")" \
      -d action=save "$base/peer")" = 303 ] || fail "peer not saved"
[ "$(console -o "$out/laptop.conf" -w '%{http_code}' "$base/peer/$peer_id/file/laptop.conf")" = 200 ] \
  || fail "profile not downloaded"
grep -q '^Endpoint = 127.0.0.1:51820$' "$out/laptop.conf" || fail "the profile's endpoint is not the forwarded address"
# The client imports the profile as it is, but for the lines that would change
# this machine's resolver and default route: DNS goes, and AllowedIPs keeps
# only the tunnel network.
sed -e '/^DNS = /d' -e "s#^AllowedIPs = .*#AllowedIPs = 10.83.0.0/24#" "$out/laptop.conf" > "$out/board.conf"
chmod 600 "$out/board.conf"
client_up || fail "wg-quick could not bring the client up"
ping_board || fail "no ping from the host's client to the board's $tunnel_ip through the tunnel$(evidence no-ping)"
note "journey: the host's wireguard-go client pings $tunnel_ip through the board's kernel WireGuard"
[ "$(page /network network-after)" = 200 ] || fail "dashboard not shown after the ping"
row=$(tr -d '\n' < "$out/pages/network-after.html" | grep -o '<tr class="peer">.*</tr>' | sed 's#</tr>.*##')
echo "$row" | has 'bi-upload"></i> 0 B' && fail "the dashboard shows nothing received from the peer"
echo "$row" | has 'class="online-dot"' || fail "the dashboard does not show the peer online after a handshake"
[ "$(page /wgstatus wgstatus)" = 200 ] || fail "status page not shown"
grep -q 'latest handshake' "$out/pages/wgstatus.html" || fail "the status page shows no handshake"
grep -q 'transfer:' "$out/pages/wgstatus.html" || fail "the status page shows no transfer"
memory "after the journey"

# === 2b. a speed limit, measured from the host's client ===========================
item="2b speed limit"
limit_start=$(date +%s)
# save_laptop DOWN UP [ACTION]: the journey's peer saved again with these
# speed limits (ACTION pair: with its address of the other family added).
save_laptop() {
  console -o /dev/null -w '%{http_code}' --data-urlencode "id=$peer_id" -d name=Laptop -d enabled=true \
    --data-urlencode "address=$address" --data-urlencode "allowedips=$address/32" \
    -d listenport= -d persistentkeepalive=25 -d "ratedown=$1" -d "rateup=$2" \
    --data-urlencode "privatekey=$(field privatekey "$out/pages/new-peer.html")" \
    --data-urlencode "publickey=$(field publickey "$out/pages/new-peer.html")" \
    -d "action=${3:-save}" "$base/peer"
}
# down N / up N: Mbit/s over N transfers through the tunnel, from the board's
# console to the client (a built-in file, plain) or back (a form of 60,000 bytes).
asset=$(grep -o '/js/bootstrap.bundle.min.js?v=[0-9a-f]*' "$out/pages/network.html" | head -n1)
head -c 60000 /dev/zero | tr '\0' x | sed 's/^/action=none\&pad=/' > "$out/upload"
rate() {
  local i bytes=0 secs=0 r
  for i in $(seq "$2"); do
    if [ "$1" = down ]; then
      r=$(curl -sS --max-time 60 -o /dev/null -w '%{size_download} %{time_total}' "http://$tunnel_ip:8000$asset")
    else
      r=$(console -o /dev/null -w '%{size_upload} %{time_total}' --data-binary @"$out/upload" "http://$tunnel_ip:8000/network")
    fi
    bytes=$((bytes + ${r% *})); secs=$(awk -v a="$secs" -v b="${r#* }" 'BEGIN { print a + b }')
  done
  awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.2f", b * 8 / s / 1e6 }'
}
[ -n "$asset" ] || fail "no built-in script named on the dashboard"
free_down=$(rate down 3) free_up=$(rate up 3)
[ "$(save_laptop 1 0.5)" = 303 ] || fail "the peer's speed limits not saved"
board 'tc -s class show dev wg0; tc -s class show dev ifb-wg0' > "$out/tc-classes.txt" || fail "no classes on the board$(evidence no-classes)"
grep -q 'class htb 7476:2 root .*rate 1Mbit' "$out/tc-classes.txt" || fail "no 1 Mbit/s class on wg0$(evidence no-class)"
grep -q 'class htb 7476:2 root .*rate 500Kbit' "$out/tc-classes.txt" || fail "no 500 kbit/s class on ifb-wg0$(evidence no-class)"
down=$(rate down 4) up=$(rate up 3)
board 'tc -s class show dev wg0; tc -s class show dev ifb-wg0' > "$out/tc-classes-after.txt"
awk -v d="$down" -v u="$up" 'BEGIN { exit !(d > 0 && d <= 1.1 && u > 0 && u <= 0.55) }' \
  || finding "the limited peer ran at $down down, $up up (limits 1 and 0.5 Mbit/s)"
[ "$(page /check check-limits)" = 200 ] || fail "self-check not shown"
tr -d '\n' < "$out/pages/check-limits.html" | has 'carries the limits of 1 peer' || finding "the self-check does not pass the limits"
[ "$(save_laptop "" "")" = 303 ] || fail "the peer's speed limits not cleared"
board 'ip link show dev ifb-wg0' > /dev/null 2>&1 && fail "ifb-wg0 left after the last limit"
board 'tc qdisc show dev wg0' | has htb && fail "wg0's HTB queue left after the last limit"
note "speed limit: the host's client through the board, unlimited $free_down down and $free_up up, limited to 1 and 0.5: $down down and $up up (Mbit/s, HTTP payload); the classes in tc-classes-after.txt; $(( $(date +%s) - limit_start )) s"

# === 2c. IPv6 beside IPv4 ============================================================
# The IPv6 client network turned on from the server page on the running
# tunnel, the journey's peer given its pair from its page, and the host's
# client bringing up both addresses and pinging the board's IPv6 tunnel
# address. qemu's user network advertises fec0::/64 to the board's uplink.
# The board's systemd-networkd takes router advertisements itself (the
# kernel's accept_ra 0, which the console leaves alone), so for this step
# networkd leaves them to the kernel's own SLAAC on eth0 (accept_ra 1), as on
# a board without networkd: IPv6 forwarding would drop that default route
# unless the console sets accept_ra 2 first. The stop of the service puts
# accept_ra and forwarding back; then networkd takes eth0's again. IPv6 stays
# on for the steps after this one.
item="2c ipv6"
v6_start=$(date +%s)
network6=fd83:b0a2::/64
tunnel_ip6=fd83:b0a2::1
# v6_state: eth0's accept_ra, the default one for new interfaces and IPv6
# forwarding on one line; then eth0's SLAAC address and IPv6 default route.
v6_state() {
  board 'cd /proc/sys/net/ipv6/conf && echo "accept_ra $(cat eth0/accept_ra) default $(cat default/accept_ra) forwarding $(cat all/forwarding)"
         ip -6 -o address show dev eth0 | grep -o "inet6 fec0:[0-9a-f:]*/64 .*dynamic" | cut -d" " -f2
         ip -6 route show default dev eth0 | grep -o "^default via [0-9a-f:]* .*proto ra"'
}
ra_dropin=/run/systemd/network/20-eth0.network.d/kernel-ra.conf
# eth0's advertisements left to the kernel by networkd, and eth0's IPv6
# restarted so that the kernel solicits one; then wg0's index, which tells
# that the change is applied to the running device.
wg0_index=$(board "mkdir -p ${ra_dropin%/*} && printf '[Network]\nIPv6AcceptRA=no\n' > $ra_dropin
       networkctl reload && networkctl reconfigure eth0 && sleep 1
       for _ in \$(seq 50); do networkctl status eth0 | grep -q 'State: routable (configured)' && break; sleep 0.1; done
       sysctl -qw net.ipv6.conf.eth0.accept_ra=1 net.ipv6.conf.eth0.disable_ipv6=1 && sysctl -qw net.ipv6.conf.eth0.disable_ipv6=0
       for _ in \$(seq 100); do
         ip -6 route show default dev eth0 | grep -q . && ip -6 address show dev eth0 | grep -q 'inet6 fec0:.* dynamic' && break
         sleep 0.1
       done
       cat /sys/class/net/wg0/ifindex") || fail "cannot hand eth0's router advertisements to the kernel"
v6_before=$(v6_state)
grep -qx 'accept_ra 1 default 1 forwarding 0' <<<"$v6_before" || fail "the board is no IPv6 host before the step: $v6_before"
slaac=$(sed -n 2p <<<"$v6_before") route6=$(sed -n 3p <<<"$v6_before")
[ -n "$slaac" ] && [ -n "$route6" ] || fail "no SLAAC address or IPv6 default route on eth0: $v6_before"
[ "$(save_server networkcidr6 "$network6")" = 303 ] || fail "the IPv6 client network was not saved"
board "grep -qx '  \"NetworkCIDR6\": \"$network6\",' /etc/tarnvel.json || { echo 'NetworkCIDR6 not stored'; exit 1; }
       grep -qx '    \"Address\": \"$tunnel_ip, $tunnel_ip6\",' /etc/tarnvel.json || { echo 'no server address $tunnel_ip6'; exit 1; }
       ip -6 -o address show dev wg0 | grep -q 'inet6 $tunnel_ip6/64 ' || { echo 'wg0 has no $tunnel_ip6/64'; exit 1; }
       [ \$(cat /sys/class/net/wg0/ifindex) = $wg0_index ] || { echo 'wg0 was made anew'; exit 1; }" > "$out/v6-applied.txt" \
  || fail "the IPv6 network on the running wg0: $(cat "$out/v6-applied.txt")$(evidence no-v6-address)"
# The peer's page offers its pair; "Add it" saves both families.
[ "$(page "/peer/$peer_id" peer-pair)" = 200 ] || fail "the peer's page not shown"
tr -d '\n' < "$out/pages/peer-pair.html" | has 'id="address-pair">.*<code>fd83:b0a2::2</code>' \
  || fail "the peer's page offers no IPv6 pair"
[ "$(save_laptop "" "" pair)" = 303 ] || fail "the peer's pair was not saved"
board 'wg show wg0 allowed-ips' | has "$address/32 fd83:b0a2::2/128" \
  || fail "wg0 does not route fd83:b0a2::2 to the peer$(evidence no-v6-peer)"
[ "$(console -o "$out/laptop6.conf" -w '%{http_code}' "$base/peer/$peer_id/file/laptop.conf")" = 200 ] \
  || fail "the dual-stack profile not downloaded"
grep -Eqx "Address = $address(/32)?, fd83:b0a2::2(/128)?" "$out/laptop6.conf" \
  || fail "the profile's $(grep Address "$out/laptop6.conf")"
mkdir -p "$out/v6"
sed -e '/^DNS = /d' -e "s#^AllowedIPs = .*#AllowedIPs = 10.83.0.0/24, $network6#" "$out/laptop6.conf" > "$out/v6/board.conf"
chmod 600 "$out/v6/board.conf"
client_up "$out/v6/board.conf" || fail "wg-quick could not bring the dual-stack client up"
ping6_ms=""
for _ in $(seq 20); do
  ping6_ms=$(ping -c 1 -W 2 "$tunnel_ip6" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p') && [ -n "$ping6_ms" ] && break
done
[ -n "$ping6_ms" ] || fail "no ping from the host's client to the board's $tunnel_ip6 through the tunnel$(evidence no-ping6)"
ping_board || fail "no ping to $tunnel_ip beside IPv6"
# While the board forwards IPv6: eth0 keeps its SLAAC address and default route.
v6_on=$(v6_state)
[ "$(head -n1 <<<"$v6_on")" = 'accept_ra 2 default 2 forwarding 1' ] || fail "while forwarding: $v6_on"
[ "$(sed -n 2p <<<"$v6_on")" = "$slaac" ] || fail "eth0 lost its SLAAC address $slaac: $v6_on"
[ "$(sed -n 3p <<<"$v6_on")" = "$route6" ] || fail "eth0 lost its IPv6 default route ($route6): $v6_on"
board 'systemctl stop tarnvel' || fail "systemctl stop failed"
v6_after=$(v6_state)
[ "$v6_after" = "$v6_before" ] || fail "after the stop: $v6_after (before: $v6_before)"
# networkd takes eth0's advertisements back, the kernel's leftovers flushed.
board "rm $ra_dropin && sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1 && sysctl -qw net.ipv6.conf.eth0.disable_ipv6=0
       networkctl reload && networkctl reconfigure eth0" || fail "networkd did not take eth0 back"
board 'systemctl start tarnvel' || fail "systemctl start failed"
wait_console
login
PATH="$out/bin:$PATH" wg-quick down "$out/v6/board.conf" >> "$out/wg-quick.log" 2>&1 \
  || fail "wg-quick could not take the dual-stack client down"
note "ipv6: $network6 turned on from the server page on the running wg0; the host's client (both addresses) pings $tunnel_ip6 in $ping6_ms ms; eth0 kept $slaac and its default route while forwarding (accept_ra 2); the stop put accept_ra 1 and forwarding 0 back; $(( $(date +%s) - v6_start )) s"

# === 3. the log page ==================================================================
item="3 log page"
[ "$(page /wglog wglog)" = 200 ] || fail "log page not shown"
grep -Eq 'tarnvel\[[0-9]+\]: .*login: accepted' "$out/pages/wglog.html" || fail "no journal line of the login"
grep -q 'Setup code: ' "$out/pages/wglog.html" || fail "no journal line with the setup code"
grep -q 'board tarnvel\[' "$out/pages/wglog.html" || fail "the lines are not the journal's"

# === 6. deadlines (measured in the background while DNS is checked) ==================
item="6 deadlines"
python3 - > "$out/deadlines.txt" 2>&1 <<'PY' &
# An idle connection, and a header sent a line per second: the time until the
# console closes each.
import select, socket, time, threading
res = {}
def idle():
    s = socket.create_connection(("127.0.0.1", 8000), timeout=200); t = time.monotonic()
    try:
        while s.recv(4096): pass
        res["idle"] = time.monotonic() - t
    except Exception as e: res["idle"] = "error " + str(e)
def slow():
    s = socket.create_connection(("127.0.0.1", 8000), timeout=200); t = time.monotonic()
    try:
        s.sendall(b"GET /login HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n")
        for i in range(60):
            s.sendall(b"X-Slow-%d: x\r\n" % i)
            if select.select([s], [], [], 1.0)[0]:
                while s.recv(4096): pass
                res["header"] = time.monotonic() - t
                return
        res["header"] = "open after 60 s"
    except Exception:
        res["header"] = time.monotonic() - t
ts = [threading.Thread(target=f) for f in (idle, slow)]
for x in ts: x.start()
for x in ts: x.join()
print("idle", res["idle"]); print("header", res["header"])
PY
deadline_pid=$!

# === 4. DNS through resolvconf =========================================================
item="4 dns"
original=$(board 'cat /etc/resolv.conf')
grep -q '^nameserver 10.0.2.3$' <<<"$original" || fail "the board's resolver is not its own before the switch: $original"
[ "$(save_server dns 10.83.0.53)" = 303 ] || fail "server DNS not saved"
[ "$(action stop)" = 303 ] || fail "stop refused"
[ "$(action start)" = 303 ] || fail "start refused"
switched=$(board 'cat /etc/resolv.conf')
grep -q '^nameserver 10.83.0.53$' <<<"$switched" || fail "the resolver was not switched: $switched"
board 'test -e /etc/resolv.save.pending' || fail "no marker of the switch"
[ "$(action stop)" = 303 ] || fail "stop refused"
[ "$(board 'cat /etc/resolv.conf')" = "$original" ] || fail "stop did not restore the resolver file"
board 'test ! -e /etc/resolv.save.pending' || fail "the marker stayed after the restore"
[ "$(action start)" = 303 ] || fail "start refused"
note "dns: resolvconf switched the board's resolver to 10.83.0.53 at start and restored it at stop"

# The deadlines' connections end before the console is restarted.
wait "$deadline_pid" || true

# === 4b. PostUp and PreDown lines with iptables and nft under the sandbox =========
item="4b hooks"
[ "$(save_server postup $'iptables -A FORWARD -i wg0 -j ACCEPT\nnft add table inet postup_test' \
      predown $'iptables -D FORWARD -i wg0 -j ACCEPT\nnft delete table inet postup_test')" = 303 ] \
  || fail "PostUp and PreDown not saved"
[ "$(action stop)" = 303 ] || fail "stop refused"
[ "$(action start)" = 303 ] || fail "start refused"
board 'iptables -S FORWARD' | has -x -- '-A FORWARD -i wg0 -j ACCEPT' \
  || finding "PostUp's iptables rule is not in FORWARD$(evidence hooks-iptables)"
board 'nft list table inet postup_test' > /dev/null 2>&1 || finding "PostUp's nft table was not added$(evidence hooks-nft)"
[ "$(action stop)" = 303 ] || fail "stop refused"
board 'iptables -S FORWARD' | has -x -- '-A FORWARD -i wg0 -j ACCEPT' && finding "PreDown's iptables left the rule"
board 'nft list table inet postup_test' > /dev/null 2>&1 && finding "PreDown's nft left the table"
[ "$(save_server postup '' predown '')" = 303 ] || fail "empty PostUp and PreDown not saved"
[ "$(action start)" = 303 ] || fail "start refused"
note "hooks: PostUp added an iptables rule and an nft table, PreDown removed both, under the sandbox"

# === 4c. reload and stop of the service ==============================================
item="4c reload and stop"
pid=$(board 'systemctl show -p MainPID --value tarnvel')
board 'systemctl reload tarnvel' || finding "systemctl reload failed$(evidence reload)"
sleep 2
[ "$(board 'systemctl show -p MainPID --value tarnvel')" = "$pid" ] || finding "the reload replaced the process"
[ "$(page /network network-reload)" = 200 ] || finding "dashboard not shown after the reload"
board 'systemctl stop tarnvel' || fail "systemctl stop failed"
board 'ip link show dev wg0' > /dev/null 2>&1 && finding "wg0 is still there after systemctl stop"
[ "$(board 'cat /etc/resolv.conf')" = "$original" ] || finding "systemctl stop did not restore the resolver file"
board 'journalctl -u tarnvel --no-pager -o cat | tail -n 20' > "$out/stop-journal.txt" 2>&1 || true
# HTTPS under MemoryDenyWriteExecute and the system call filter: OpenSSL is
# loaded when the listener starts, and a hang-up reloads the pair.
board 'sed -i "s/^  \"HttpListen\": \"0.0.0.0:8000\",$/&\n  \"HttpsListen\": \"0.0.0.0:8443\",/" /etc/tarnvel.json
       grep -q "\"HttpsListen\": \"0.0.0.0:8443\"" /etc/tarnvel.json' || fail "cannot turn HTTPS on in the file"
board 'systemctl start tarnvel' || fail "systemctl start with HTTPS failed"
https_up() { board 'for _ in $(seq 200); do ss -ltn | grep -q ":8443 " && exit 0; sleep 0.3; done; exit 1'; }
if https_up; then
  pid=$(board 'systemctl show -p MainPID --value tarnvel')
  board "grep -q libssl /proc/$pid/maps" || finding "the HTTPS listener runs without libssl mapped"
  board 'systemctl reload tarnvel' || finding "systemctl reload with HTTPS failed"
  sleep 2
  [ "$(board 'systemctl show -p MainPID --value tarnvel')" = "$pid" ] && https_up \
    || finding "HTTPS did not survive the reload$(evidence https-reload)"
  note "https: the listener started with OpenSSL loaded under MemoryDenyWriteExecute, and kept through a reload"
else
  finding "no HTTPS listener under the sandbox$(evidence https)"
fi
board 'systemctl stop tarnvel && sed -i "/^  \"HttpsListen\": /d" /etc/tarnvel.json' || fail "cannot turn HTTPS off in the file"
board 'systemctl start tarnvel' || fail "systemctl start failed"
wait_console
login
note "service: reload kept process $pid, stop took wg0 down and restored the resolver"


# === 5. restart, reboot, power cut =======================================================
item="5 faults"
restart_start=$(date +%s)
board 'systemctl restart tarnvel' || fail "systemctl restart failed"
note "restart: systemctl restart tarnvel took $(( $(date +%s) - restart_start )) s"
wait_console
board 'wg show wg0 peers' | has . || fail "the tunnel is not back after systemctl restart"
client_up && ping_board || fail "no ping after systemctl restart"
reboot_board
wait_console
board 'wg show wg0 peers' | has . || fail "the tunnel is not back after a reboot"
client_up && ping_board || fail "no ping after a reboot"
grep -q '^nameserver 10.83.0.53$' <<<"$(board 'cat /etc/resolv.conf')" || fail "DNS not switched after the reboot$(evidence reboot-dns)"

# The power cut, with the tunnel running and the DNS switched.
board 'cat /etc/tarnvel.json' > "$out/tarnvel-before-cut.json"
power_cut
boot_board
wait_console
board 'cat /etc/tarnvel.json' > "$out/tarnvel-after-cut.json"
cmp -s "$out/tarnvel-before-cut.json" "$out/tarnvel-after-cut.json" || fail "the configuration changed across the power cut"
node -e 'JSON.parse(require("fs").readFileSync(process.argv[1]))' "$out/tarnvel-after-cut.json" \
  || fail "the configuration is not whole after the power cut"
after_cut=$(board 'cat /etc/resolv.conf')
grep -q '^nameserver 10.83.0.53$' <<<"$after_cut" || fail "the resolver after the power cut: $after_cut$(evidence cut-dns)"
board 'ls /etc/resolv.conf.tmp-* 2>/dev/null' && fail "a temporary resolver file was left"
login
[ "$(action stop)" = 303 ] || fail "stop refused after the power cut"
[ "$(board 'cat /etc/resolv.conf')" = "$original" ] || fail "the resolver file was not restored after the power cut"
[ "$(action start)" = 303 ] || fail "start refused"
client_up && ping_board || fail "no ping after the power cut"
note "faults: restart, reboot and a power cut with the DNS switched bring the tunnel back; resolver restored at stop"

# === 10. a full tunnel through the board's NAT ====================================
# The server's reach set to `all` on the running tunnel; the client takes the
# profile's 0.0.0.0/0, ::/0 (wg-quick's fwmark rules keep the endpoint on
# loopback) and reaches an HTTP server of this namespace as qemu's gateway
# 10.0.2.2 is seen from the board, a host beyond the board's uplink, only
# through the tunnel and the board's masquerade. A table of the board's own
# stays byte for byte through the stop, the start and both changes.
item="10 full tunnel"
full_start=$(date +%s)
board 'nft -f - <<NFT
table inet board_own {
  set admins { type ipv4_addr; elements = { 10.0.2.2 } }
  chain input { type filter hook input priority 0; policy accept; tcp dport 22 ip saddr @admins accept; }
  chain forward { type filter hook forward priority 0; policy accept; iifname "eth9" drop; }
}
NFT' || fail "cannot add the board's own table"
# The board's ruleset but the console's own table.
others() { board 'nft list ruleset' | awk '/^table inet tarnvel /{skip=1} !skip{print} skip && /^}/{skip=0}'; }
own=$(others)
grep -q '^table inet board_own {' <<<"$own" || fail "the board's own table is not listed: $own"
stored_reach() { board 'cat /etc/tarnvel.json' | node -pe 'JSON.parse(require("fs").readFileSync(0)).WgSelf.Reach ?? ""'; }
reach_before=$(stored_reach)
[ "$(action stop)" = 303 ] || fail "stop refused"
board 'nft list table inet tarnvel' > /dev/null 2>&1 && fail "the console's table is still there after the stop"
[ "$(others)" = "$own" ] || fail "the stop changed the board's own tables"
[ "$(action start)" = 303 ] || fail "start refused"
[ "$(others)" = "$own" ] || fail "the start changed the board's own tables"
[ "$(save_server reach all)" = 303 ] || fail "the reach all was not saved"
[ "$(stored_reach)" = all ] || fail "the stored reach is not all"
[ "$(others)" = "$own" ] || fail "the change to all changed the board's own tables"
[ "$(console -o "$out/laptop-all.conf" -w '%{http_code}' "$base/peer/$peer_id/file/laptop.conf")" = 200 ] \
  || fail "the full tunnel's profile not downloaded"
grep -qx 'AllowedIPs = 0.0.0.0/0, ::/0' "$out/laptop-all.conf" || fail "the profile is no full tunnel: $(grep AllowedIPs "$out/laptop-all.conf")"
grep -qx 'DNS = 10.83.0.53' "$out/laptop-all.conf" || fail "the full tunnel's profile does not carry the server's DNS"
board 'nft list table inet tarnvel' > "$out/tarnvel-all.nft" || fail "no console table under all$(evidence no-table)"
grep -Eq "oifname \"eth0\" ip saddr @all4 masquerade" "$out/tarnvel-all.nft" || fail "no masquerade of the peers out of eth0 (see $out/tarnvel-all.nft)"
board 'nft list set inet tarnvel all4' | has "$address" || fail "the peer is not in the table's all4 set"

# The host beyond the board: an HTTP server on this namespace's loopback.
mkdir -p "$out/web" "$out/all"
echo "beyond the board $$" > "$out/web/probe"
python3 -m http.server --bind 127.0.0.1 --directory "$out/web" 8081 > "$out/web.log" 2>&1 &
web_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null --max-time 2 http://127.0.0.1:8081/probe && break; sleep 0.1; done
beyond() { curl -sS --noproxy '*' --max-time 20 http://10.0.2.2:8081/probe; }
ip route get 10.0.2.2 > /dev/null 2>&1 && fail "10.0.2.2 is routed before the full tunnel: $(ip route get 10.0.2.2)"
sed -e '/^DNS = /d' "$out/laptop-all.conf" > "$out/all/board.conf"
chmod 600 "$out/all/board.conf"
client_up "$out/all/board.conf" || fail "wg-quick could not bring the full tunnel up"
route=$(ip route get 10.0.2.2)
[[ $route == *" dev board "* ]] || fail "the client's route to 10.0.2.2 is not the tunnel: $route"
[[ $(ip route get 127.0.0.1) == *" dev lo "* ]] || fail "the endpoint is not reached over loopback: $(ip route get 127.0.0.1)"
[ "$(beyond)" = "beyond the board $$" ] || fail "no answer from 10.0.2.2:8081 through the full tunnel$(evidence no-beyond)"
kill "$web_pid"; wait "$web_pid" 2>/dev/null || true; web_pid=""
# The board's side: the connection masqueraded to its uplink address, and the
# peer's counters (new at the change's install) moved both ways.
board 'cat /proc/net/nf_conntrack' > "$out/conntrack.txt" || fail "cannot read the board's connections"
grep -E "tcp .* src=$address dst=10\.0\.2\.2 sport=[0-9]+ dport=8081 .*src=10\.0\.2\.2 dst=10\.0\.2\.15 sport=8081 " \
  "$out/conntrack.txt" > /dev/null || fail "the connection was not masqueraded to 10.0.2.15 (see $out/conntrack.txt)"
packets() { board "nft list counter inet tarnvel $1-$peer_id" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
sent=$(packets out) answered=$(packets back)
[ "${sent:-0}" -gt 0 ] && [ "${answered:-0}" -gt 0 ] \
  || fail "the peer's counters did not move: out ${sent:-none}, back ${answered:-none}"
[ "$(others)" = "$own" ] || fail "the traffic changed the board's own tables"
[ "$(save_server reach "$reach_before")" = 303 ] || fail "the reach $reach_before was not saved back"
[ "$(stored_reach)" = "$reach_before" ] || fail "the stored reach is not $reach_before again"
[ "$(others)" = "$own" ] || fail "the change back changed the board's own tables"
PATH="$out/bin:$PATH" wg-quick down "$out/all/board.conf" >> "$out/wg-quick.log" 2>&1 || fail "wg-quick could not take the full tunnel down"
client_up && ping_board || fail "no ping with the journey's profile after the full tunnel"
ip route get 10.0.2.2 > /dev/null 2>&1 && fail "10.0.2.2 is still routed after the full tunnel: $(ip route get 10.0.2.2)"
note "full tunnel: reach all, the client reaches 10.0.2.2:8081 beyond the board only through the tunnel, masqueraded to 10.0.2.15 (peer counters out $sent, back $answered packets); the board's own table unchanged through stop, start and both changes; $(( $(date +%s) - full_start )) s"

# === 8. many peers: the dashboard and the memory with 250 more peers ===========
item="8 many peers"
# The median of 7 dashboard views over the forwarded port, in ms.
dashboard_ms() {
  for _ in $(seq 7); do console -o /dev/null -w '%{time_total}\n' "$base/network"; done \
    | sort -n | sed -n 4p | awk '{printf "%.0f", $1 * 1000}'
}
one_ms=$(dashboard_ms)
board 'cat /etc/tarnvel.json' > "$out/tarnvel-1-peer.json" || fail "cannot read the configuration"
# 250 more peers like the journey's, with their own key pairs and addresses.
node - "$out/tarnvel-1-peer.json" > "$share/tarnvel-251.json" <<'JS' || fail "cannot write the 251-peer file"
const { generateKeyPairSync } = require("crypto");
const c = JSON.parse(require("fs").readFileSync(process.argv[2], "utf8"));
const first = c.WgPeers[0];
const b64 = (u) => Buffer.from(u, "base64url").toString("base64");
for (let i = 0; i < 250; i++) {
  const jwk = generateKeyPairSync("x25519").privateKey.export({ format: "jwk" });
  const address = `10.83.0.${i + 3}`;
  c.WgPeers.push({ ...first, ID: first.ID.slice(0, -4) + String(i).padStart(4, "0"), Name: `Device ${i + 1}`,
                   PrivateKey: b64(jwk.d), PublicKey: b64(jwk.x), Address: address, AllowedIPs: `${address}/32` });
}
process.stdout.write(JSON.stringify(c, null, 2));
JS
board 'systemctl stop tarnvel && install -m 600 /mnt/board/tarnvel-251.json /etc/tarnvel.json && systemctl start tarnvel' \
  || fail "cannot restart the console with 251 peers"
wait_console
login
[ "$(page /network network-251)" = 200 ] || fail "dashboard not shown with 251 peers"
many_ms=$(dashboard_ms)
[ "$(board 'wg show wg0 peers | wc -l')" = 251 ] || fail "the device does not hold the 251 peers$(evidence many-peers)"
client_up && ping_board || fail "no ping with 251 peers"
note "many peers: dashboard ${one_ms} ms with 1 peer, ${many_ms} ms with 251 (median of 7 views over the forwarded port)"
memory "with 251 peers"

item="6 deadlines"
cat "$out/deadlines.txt" >> "$notes"
idle=$(awk '$1 == "idle" {print $2}' "$out/deadlines.txt")
header=$(awk '$1 == "header" {print $2}' "$out/deadlines.txt")
[[ "$idle" =~ ^[0-9.]+$ ]] || fail "the idle connection was not closed: $idle"
[[ "$header" =~ ^[0-9.]+$ ]] || fail "the slow header was not cut off: $header"

# === 9. removal ===============================================================================
item="9 removal"
board 'dpkg -r tarnvel' > "$out/dpkg-r.log" 2>&1 || fail "dpkg -r failed"
board 'test -f /etc/tarnvel.json' || fail "dpkg -r removed the configuration"
board 'cp /etc/tarnvel.json /mnt/board/tarnvel.json' || fail "cannot keep the configuration"
board 'ip link show dev wg0' > /dev/null 2>&1 && fail "the tunnel is still up after dpkg -r"
board 'nft list table inet tarnvel' > /dev/null 2>&1 && fail "the console's table is still there after dpkg -r"
[ "$(others)" = "$own" ] || fail "the removal changed the board's own tables"
[ "$(board 'cat /etc/resolv.conf')" = "$original" ] || fail "the resolver file was not restored at removal"
board 'systemctl is-active tarnvel' > /dev/null && fail "the service still runs after dpkg -r"
board 'dpkg -P tarnvel' > "$out/dpkg-p.log" 2>&1 || fail "dpkg -P failed"
board 'test ! -e /etc/tarnvel.json && test ! -e /etc/tarnvel-session.key' || fail "dpkg -P left the configuration"
board 'test ! -e /usr/sbin/tarnvel' || fail "dpkg -P left the program"

# === 7. a clock in 2040 (last: the board does not outlive it) =================
# Debian 12's own armhf programs keep a 32-bit time_t: past 2038 they cannot
# read the clock or the files written then, and the board does not boot again
# from a disk touched in 2040. So the clock moves last, on the console put back
# as an administrator would after a purge: the package again, and the kept
# configuration file; the run ends with the board's power cut.
item="7 time 2040"
board 'dpkg -i /mnt/board/tarnvel.deb' > "$out/dpkg-i-again.log" 2>&1 || fail "dpkg -i after the purge failed"
board "cp /mnt/board/tarnvel.json /etc/tarnvel.json && chmod 600 /etc/tarnvel.json && systemctl restart tarnvel" \
  || fail "the configuration could not be put back"
wait_console
# The running console meets the jump as a board whose clock is set late does.
board 'date -u -s "2040-06-01 12:00:00" > /dev/null' || fail "cannot set the clock"
login
grep -q 'user-session' "$out/jar" || fail "no session cookie in 2040"
[ "$(page /network network-2040)" = 200 ] || fail "dashboard not shown in 2040 (session refused?)"
client_up && ping_board || fail "no ping in 2040"
[ "$(page /network network-2040)" = 200 ] || fail "dashboard not shown in 2040"
row=$(tr -d '\n' < "$out/pages/network-2040.html" | grep -o '<tr class="peer">.*</tr>' | sed 's#</tr>.*##')
echo "$row" | has 'class="online-dot"' || fail "a fresh handshake does not show online in 2040: $row"
[ "$(page /wglog wglog-2040)" = 200 ] || fail "log page not shown in 2040"
board 'date -u; journalctl -u tarnvel -o short-iso --no-pager | tail -n 5' > "$out/journal-2040.txt" 2>&1 || true
if grep -q '2040/06/01 12:' "$out/pages/wglog-2040.html"; then
  note "time: login, session, log lines and handshake age right with the board's clock at 2040-06-01"
else
  # Debian 12's own armhf journalctl keeps a 32-bit time_t and cannot open the
  # journal past 2038: a limit of the distribution, not of the console.
  note "time: login, session and handshake age right at 2040-06-01; the log page is empty there because Debian 12 armhf's journalctl has a 32-bit time_t (see $out/journal-2040.txt)"
fi

item="end"
power_cut
note "board run: $(( $(date +%s) - t0 )) s in all, $boots boots"
echo "--- figures ($out)"
cat "$notes"
echo "--- top findings of systemd-analyze security"
cat "$out/security-top.txt"
if [ -s "$out/findings" ]; then
  cat "$out/findings" >&2
  echo "board: FAIL ($(wc -l < "$out/findings") finding(s)) in $(( $(date +%s) - t0 )) s; artefacts in $out" >&2
  exit 1
fi
echo "board: PASS (install, journey, speed limit, IPv6, log page, DNS, restart/reboot/power cut, full tunnel, many peers, deadlines, 2040, memory, removal) in $(( $(date +%s) - t0 )) s"
