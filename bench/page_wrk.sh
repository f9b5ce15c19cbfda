#!/usr/bin/env bash
# Requests per second of the running console over loopback, measured with wrk
# (Debian package wrk), for the rendered login page and for the largest style
# sheet plain and gzip-compressed. Runs outside CI, as root (the program
# refuses any other account):
#   bench/page_wrk.sh build/tarnvel-test [seconds] [binary-to-compare ...]
# Each binary runs in a folder of its own on a free port; the binaries are
# measured in turn, round after round, so that both see the same machine load.
set -euo pipefail
secs=${2:-5}
bins=()
for b in "$1" "${@:3}"; do bins+=("$(realpath "$b")"); done
command -v wrk >/dev/null || { echo "page_wrk: wrk is missing (apt-get install wrk)" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ports=()
for i in "${!bins[@]}"; do
  dir="$work/$i"
  mkdir -p "$dir"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # A configured account, so that /login renders its form.
  printf '{"Username": "admin", "HttpListen": "127.0.0.1:%s"}\n' "$port" > "$dir/tarnvel.json"
  chmod 600 "$dir/tarnvel.json"
  (cd "$dir" && exec "${bins[$i]}" >"$dir/log" 2>&1) &
  pids+=($!)
  ports+=("$port")
done
sleep 1
for i in "${!bins[@]}"; do
  curl -fsS -o /dev/null "http://127.0.0.1:${ports[$i]}/login" ||
    { echo "page_wrk: ${bins[$i]} does not answer:" >&2; cat "$work/$i/log" >&2; exit 1; }
done

rate() {  # rate <port> <connections> <path> [header]
  local extra=()
  [ -n "${4:-}" ] && extra=(-H "$4")
  wrk -t"$(( $2 > 1 ? 2 : 1 ))" -c"$2" -d"${secs}s" "${extra[@]}" "http://127.0.0.1:$1$3" |
    awk '/Requests\/sec/ {printf "%.0f", $2}'
}

printf '%-44s %-14s %s\n' "binary" "what" "req/s at 1 and 32 connections"
for what in login css css-gzip; do
  for i in "${!bins[@]}"; do
    case $what in
      login) path=/login header="" ;;
      css) path=/css/bootstrap.min.css header="" ;;
      css-gzip) path=/css/bootstrap.min.css header="Accept-Encoding: gzip" ;;
    esac
    printf '%-44s %-14s %s %s\n' "${bins[$i]}" "$what" "$(rate "${ports[$i]}" 1 "$path" "$header")" \
      "$(rate "${ports[$i]}" 32 "$path" "$header")"
  done
done
