# What the end-to-end tests share, sourced by each: a server and a client
# network namespace joined by a veth pair, the shim that lets wireguard-go
# stand in for the kernel module, the console started in the server namespace
# with private /etc/wireguard and /run, and the clean-up that removes
# namespaces, processes and the work folder on every way out.
#
# The sourcing script calls netns_begin with a tag of its own, then
# netns_pair (and netns_lan for a LAN behind the server), write_ip_shim and
# start_console. The
# console's file is written with tests/support/console_file.sh, sourced here.
source "$(dirname "${BASH_SOURCE[0]}")/../support/console_file.sh"

server_pid=""

# Names the test's namespaces and work folder after its tag and removes them
# on every way out: sets id, srv, cli and work.
netns_begin() {
  id=$$
  srv=${1}S$id cli=${1}C$id
  work=$(mktemp -d "/tmp/tarnvel-e2e-$1-XXXXXX")
  trap netns_cleanup EXIT
}

# The console, asked from inside the server namespace over its own loopback;
# the session in a cookie jar.
console() { ip netns exec "$srv" curl -sS -b "$work/jar" -c "$work/jar" "$@"; }

netns_cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  [ -n "$cli_holder" ] && kill -KILL "$cli_holder" 2>/dev/null || true
  for ns in "$srv" "$cli" ${lan:+"$lan"} ${rtr:+"$rtr"} ${inet:+"$inet"}; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}

# grep -q for the end of a pipe: it reads its whole input, so the writer never
# dies of SIGPIPE after an early match, which pipefail counts as no match.
has() { grep "$@" > /dev/null; }

fail() {
  echo "FAIL: $*" >&2
  echo "--- server output" >&2
  cat "$work/server.log" >&2 || true
  if [ -f "$work/page.html" ]; then echo "--- last page" >&2; cat "$work/page.html" >&2; fi
  exit 1
}

# netns_pair LINK SRV_ADDR CLI_ADDR: the two namespaces, joined; the server's
# default route points at the client.
netns_pair() {
  ip netns add "$srv"
  ip netns add "$cli"
  ip link add "${1}s" netns "$srv" type veth peer name "${1}c" netns "$cli"
  ip -n "$srv" addr add "$2/24" dev "${1}s"
  ip -n "$cli" addr add "$3/24" dev "${1}c"
  for ns in "$srv" "$cli"; do ip netns exec "$ns" ip link set lo up; done
  ip -n "$srv" link set "${1}s" up
  ip -n "$cli" link set "${1}c" up
  ip -n "$srv" route add default via "$3"
}

# netns_lan LINK SRV_ADDR LAN_ADDR: a third namespace, a LAN host behind the
# server, joined to it by a veth pair (LINKs in the server, LINKl in the LAN,
# both /24); sets lan, which the clean-up removes with the others.
lan=""
netns_lan() {
  lan=${srv%S*}L$id
  ip netns add "$lan"
  ip link add "${1}s" netns "$srv" type veth peer name "${1}l" netns "$lan"
  ip -n "$srv" addr add "$2/24" dev "${1}s"
  ip -n "$lan" addr add "$3/24" dev "${1}l"
  ip -n "$srv" link set "${1}s" up
  ip -n "$lan" link set "${1}l" up
  ip -n "$lan" link set lo up
}

# netns_beyond: for a test that goes beyond the board, the four namespaces
# (loopback up) of the board, the client, a home router and a host beyond it;
# sets rtr and inet, which the clean-up removes with the others.
rtr="" inet=""
netns_beyond() {
  rtr=${srv%S*}R$id inet=${srv%S*}I$id
  for ns in "$srv" "$cli" "$rtr" "$inet"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
}

# veth NS_A NAME_A ADDR_A NS_B NAME_B ADDR_B: a veth pair between two
# namespaces, each end named, given its address (with its prefix length) and up.
veth() {
  ip link add "x$id" netns "$1" type veth peer name "y$id" netns "$4"
  ip -n "$1" link set "x$id" name "$2"
  ip -n "$4" link set "y$id" name "$5"
  ip -n "$1" addr add "$3" dev "$2" && ip -n "$1" link set "$2" up
  ip -n "$4" addr add "$6" dev "$5" && ip -n "$4" link set "$5" up
}

# client_mounts: a process that holds the client namespace's own
# /etc/wireguard and /run for wg-quick and wireguard-go; on_cli runs a
# command there.
cli_holder=""
client_mounts() {
  ip netns exec "$cli" unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /etc/wireguard && mount -t tmpfs tmpfs /run || exit 9
    exec sleep 1000' > /dev/null 2>&1 &
  cli_holder=$!
  disown $!
  for _ in $(seq 50); do [ "$(cat "/proc/$cli_holder/comm" 2>/dev/null)" = sleep ] && break; sleep 0.1; done
}
on_cli() { nsenter -t "$cli_holder" -m -n "$@"; }

# fake_tool NAME CASES: $work/bin/NAME answering only the branches CASES of a
# shell case over its arguments ("'route show') echo ...;;"); any other call
# fails loudly: a line on standard error naming it, exit status 1.
fake_tool() {
  mkdir -p "$work/bin"
  printf '#!/bin/sh\ncase "$*" in\n%s\n*) echo "%s: the test'"'"'s fake has no answer for: $*" >&2; exit 1;;\nesac\n' \
    "$2" "$1" > "$work/bin/$1"
  chmod +x "$work/bin/$1"
}

# curl as on a host with no way out: the public-address lookup fails as the
# real one does there.
fake_offline_curl() {
  fake_tool curl "'-4 -fsS '*|'-6 -fsS '*) host=\${3#*://}; echo \"curl: (6) Could not resolve host: \${host%%[:/]*}\" >&2; exit 6;;"
}

# "ip link add ... type wireguard" becomes wireguard-go; every other ip line
# is real. resolvectl takes the console's DNS lines as systemd-resolved does,
# silently, and fails loudly on any other call.
write_ip_shim() {
  mkdir -p "$work/bin"
  cat > "$work/bin/ip" <<'SHIM'
#!/bin/sh
if [ "$1 $2 $3 $5 $6" = "link add dev type wireguard" ]; then exec wireguard-go "$4"; fi
exec /usr/sbin/ip "$@"
SHIM
  fake_tool resolvectl "'dns '*|'revert '*) ;;"
  chmod +x "$work/bin/ip" "$work/bin/resolvectl"
}

# start_console BINARY: the console in the server namespace, from $work,
# with private /etc/wireguard and /run so key files and control sockets never
# reach the host's; its output in $work/server.log.
start_console() {
  ip netns exec "$srv" unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /etc/wireguard && mount -t tmpfs tmpfs /run || exit 9
    cd "$1" && PATH="$1/bin:/usr/sbin:/usr/bin:/sbin:/bin" exec "$2"' sh "$work" "$1" \
    > "$work/server.log" 2>&1 &
  server_pid=$!
}

# Waits (10 s at most) until the console answers on the server namespace's loopback.
await_console() {
  for _ in $(seq 100); do
    console -o /dev/null http://127.0.0.1:8000/login 2>/dev/null && return 0
    sleep 0.1
  done
}

# A command in the console's namespaces, where its control sockets are.
in_server() { nsenter -t "$server_pid" -m -n "$@"; }
