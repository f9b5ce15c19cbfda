# The body of the console tests' fake ip, sourced with the call's arguments
# and $BIN (the fake tools' folder). The WireGuard interface is real, as the
# kernel module would make it: "link add dev X type wireguard" starts
# wireguard-go for X in the console's namespaces and returns once its control
# socket is there; "link delete dev X" removes the link and waits until
# wireguard-go has closed that socket. "route show" answers a fixed table;
# every other call goes to the real ip, in the test's own network namespace,
# so a line the real tool refuses fails here too.
case "$*" in
  "route show")
    echo "default via 10.0.0.1 dev eth0"
    echo "10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.5";;
  "link add dev "*" type wireguard")
    setsid /usr/bin/wireguard-go -f "$4" </dev/null >/dev/null 2>&1 &
    touch "$BIN/$4.daemon"
    i=0
    while [ ! -S "/var/run/wireguard/$4.sock" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done
    [ -S "/var/run/wireguard/$4.sock" ] || { echo "Error: Unknown device type." >&2; exit 2; };;
  "link delete dev "*)
    /usr/sbin/ip link delete dev "$4" || exit 2
    i=0
    while [ -e "/var/run/wireguard/$4.sock" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done
    rm -f "$BIN/$4.daemon";;
  *)
    exec /usr/sbin/ip "$@";;
esac
