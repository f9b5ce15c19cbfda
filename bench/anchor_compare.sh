#!/usr/bin/env bash
# The console beside nginx and Go's file server, serving the same bytes, in one
# interleaved wrk run (../shared/bench/anchor-static.sh does the measuring):
# the rendered login page (the anchors serve a copy of it as a file), a small
# and a large style sheet and the script bundle. Prints the anchor tool's
# tables, then the console's ratio to each anchor per file and connection
# count, and its memory idle and after the load. Runs outside CI, as root:
#   bench/anchor_compare.sh [build/tarnvel-test] [wrk seconds] [repetitions]
# The binary must read its file from its working folder (any build other than
# "prod"); it serves exactly as the prod build does.
# Needs wrk, nginx and golang-go (apt-get install wrk nginx golang-go).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
anchor=${ANCHOR_TOOL:-$here/../../shared/bench/anchor-static.sh}
bin=$(realpath "${1:-build/tarnvel-test}")
secs=${2:-5}
reps=${3:-2}
[ -x "$anchor" ] || [ -r "$anchor" ] || { echo "anchor_compare: $anchor is missing" >&2; exit 1; }
for tool in wrk nginx go curl; do
  command -v "$tool" >/dev/null || { echo "anchor_compare: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers read the files as www-data
export ANCHOR_ROOT=$work/anchor RUN=$work/anchor/run
export NGINX_PORT=${NGINX_PORT:-18080} GO_PORT=${GO_PORT:-18081}
pid=""
cleanup() {
  bash "$anchor" stop 2>/dev/null || true
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/console"
# A configured account (a whole one: a user name without a hash is refused at
# start), so that /login renders its form. The hash is bcrypt's of "bench".
hash='$2b$12$xdQ1v.Tu1WUvK/o.AlKG8OJr4GHaSjDepOIzqNQXvo18g6jkiLZPa'
printf '{"Username": "admin", "Password": "%s", "HttpListen": "127.0.0.1:%s"}\n' "$hash" "$port" \
  > "$work/console/tarnvel.json"
chmod 600 "$work/console/tarnvel.json"
(cd "$work/console" && exec "$bin" >"$work/console/log" 2>&1) &
pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 50); do curl -fsS -o /dev/null "$base/login" 2>/dev/null && break; sleep 0.1; done

# The anchors' document root: the console's own answers, byte for byte.
www=$work/www
files=(/login.html /css/layout-local.css /css/bootstrap.min.css /js/bootstrap.bundle.min.js)
mkdir -p "$www/css" "$www/js"
curl -fsS -o "$www/login.html" "$base/login"
for f in "${files[@]:1}"; do curl -fsS -o "$www$f" "$base$f"; done
cmp -s "$www/login.html" <(curl -fsS "$base/login") ||
  { echo "anchor_compare: the login page differs between two views" >&2; exit 1; }
ls -l "$www"/login.html "$www"/css/*.css "$www"/js/*.js | awk '{print "# " $5 "\t" $9}' >&2

bash "$anchor" start "$www" >&2
targets=(-l nginx -p "$(cat "$RUN/nginx.pid.fg")")
for f in "${files[@]}"; do targets+=("http://127.0.0.1:$NGINX_PORT$f"); done
targets+=(-l go -p "$(cat "$RUN/goserve.pid")")
for f in "${files[@]}"; do targets+=("http://127.0.0.1:$GO_PORT$f"); done
targets+=(-l tarnvel -p "$pid" "$base/login")
for f in "${files[@]:1}"; do targets+=("$base$f"); done

tsv=${OUT:-$work/compare.tsv}
bash "$anchor" http -d "${secs}s" -r "$reps" -c "${CONNS:-16,1}" -o "$tsv" "${targets[@]}" >/dev/null
bash "$anchor" summary "$tsv"
echo
# A server that answered anything but 200 measured something else.
awk -F'\t' 'NR > 1 && $3 > 0 && ($11 > 0 || $10 > 0) {
  print "anchor_compare: " $1 " " $2 " at " $3 " connections: " $11 " answers not 2xx, " $10 " errors" > "/dev/stderr"
  bad = 1
} END { exit bad }' "$tsv" || echo "WARNING: some answers were not 200; the figures above do not compare" >&2
# Ratios: the console's mean req/s over each anchor's, per file and connections.
awk -F'\t' '
  NR == 1 { next }
  $3 == 0 { idle[$1] = $14; next }
  {
    f = $2; sub(/^http:\/\/[^\/]+/, "", f); if (f == "/login") f = "/login.html"
    k = f SUBSEP $3
    if ($5 != "-") { sum[$1, k] += $5; n[$1, k]++ }
    if (!(k in seen)) { seen[k] = 1; keys[++nk] = k }
    after[$1] = $14; hwm[$1] = $15
  }
  END {
    print "| file | conns | tarnvel req/s | nginx req/s | go req/s | tarnvel/nginx | tarnvel/go |"
    print "|---|---|---|---|---|---|---|"
    for (i = 1; i <= nk; i++) {
      k = keys[i]; split(k, a, SUBSEP)
      t = n["tarnvel", k] ? sum["tarnvel", k] / n["tarnvel", k] : 0
      x = n["nginx", k] ? sum["nginx", k] / n["nginx", k] : 0
      g = n["go", k] ? sum["go", k] / n["go", k] : 0
      printf "| %s | %s | %.0f | %.0f | %.0f | %.2f | %.2f |\n", a[1], a[2], t, x, g,
        x ? t / x : 0, g ? t / g : 0
    }
    print ""
    print "| server | RSS MiB idle | RSS MiB after | peak RSS MiB |"
    print "|---|---|---|---|"
    split("tarnvel nginx go", s, " ")
    for (i = 1; i <= 3; i++)
      printf "| %s | %.1f | %.1f | %.1f |\n", s[i], idle[s[i]] / 1024, after[s[i]] / 1024, hwm[s[i]] / 1024
  }' "$tsv"
