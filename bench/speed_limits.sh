#!/usr/bin/env bash
# The speed limits measured: tests/e2e/speed_limits.sh run ROUNDS times with
# iperf3 runs of SECONDS each (client A limited to 5 Mbit/s down and 2 up,
# client B unlimited, both at once, through wireguard-go in namespaces of the
# test's own), then each direction's figures side by side. Root; outside CI.
#   bench/speed_limits.sh [build/tarnvel-test] [seconds (10)] [rounds (3)]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$here/build/tarnvel-test}")
secs=${2:-10}
rounds=${3:-3}
out=$(mktemp) log=$(mktemp)
trap 'rm -f "$out" "$log"' EXIT
for r in $(seq "$rounds"); do
  SPEED_SECONDS=$secs bash "$here/tests/e2e/speed_limits.sh" "$bin" > "$log" 2>&1 \
    || { echo "round $r failed:" >&2; cat "$log" >&2; exit 1; }
  grep '^measured:' "$log" >> "$out"
done
echo "iperf3, $secs s a run, $rounds rounds (Mbit/s; A limited to 5 down, 2 up; B unlimited, at the same time)"
printf '%-6s %8s %8s %9s %9s\n' round "A down" "A up" "B down" "B up"
awk '{ printf "%-6d %8s %8s %9s %9s\n", NR, $4, $10, $16, $20 }' "$out"
