#!/bin/sh
# The host network the console tests give the console, made inside a network
# namespace of the test's own: loopback; eth0 (10.0.0.5/24), one end of a veth
# pair whose other end eth1 is up; the default route via 10.0.0.1; IPv4
# forwarding on. With arguments, then runs them there.
#   unshare --net sh tests/support/test_network.sh node dashboard.mjs ...
set -e
IP=/usr/sbin/ip
# Only ever in a namespace that holds nothing yet but its loopback.
if [ "$($IP -o link show | wc -l)" != 1 ]; then
  echo "test_network.sh: not a fresh network namespace" >&2
  exit 1
fi
$IP link set lo up
$IP link add eth0 type veth peer name eth1
$IP address add 10.0.0.5/24 dev eth0
$IP link set eth1 up
$IP link set eth0 up
$IP route add default via 10.0.0.1
echo 1 > /proc/sys/net/ipv4/ip_forward
[ $# -eq 0 ] || exec "$@"
