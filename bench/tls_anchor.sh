#!/usr/bin/env bash
# The HTTPS listener beside nginx serving the same page with the same
# certificate (ECDSA P-256, made for the run) and the same TLS settings:
# full and resumed handshakes per second (openssl s_time), requests per second
# over kept-alive connections at 16 (the per-address cap) and 1 connections (wrk), and each server's
# memory idle and after the load. Loopback only; root (nginx); outside CI.
#   bench/tls_anchor.sh [build/bench/tls_serve] [seconds] [rounds]
# Needs nginx (nginx-light has TLS), wrk and openssl.
set -euo pipefail
bin=$(realpath "${1:-build/bench/tls_serve}")
secs=${2:-5}
rounds=${3:-2}
ours=${TLS_PORT:-18443}
theirs=${NGINX_TLS_PORT:-18444}
for tool in nginx wrk openssl curl; do
  command -v "$tool" >/dev/null || { echo "tls_anchor: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers read the page as www-data
pid=""
npid=""
cleanup() {
  for p in $pid $npid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
# A page of about 6 KB, as the console's login page is.
{ echo "<!doctype html><title>page</title>"; for i in $(seq 120); do echo "<p>line $i of the page</p>"; done; } \
  > "$work/page.html"
chmod 644 "$work/page.html"

cat > "$work/nginx.conf" <<NGEOF
worker_processes $(nproc);
user www-data;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
  default_type text/html;
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 65s;
  keepalive_requests 100000;
  gzip off;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$theirs ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;
    ssl_prefer_server_ciphers off;
    ssl_ecdh_curve X25519:prime256v1:secp384r1;
    ssl_session_cache shared:SSL:1m;
    ssl_session_timeout 1d;
    ssl_session_tickets off;
    root $work;
    location / { }
  }
}
NGEOF
nginx -t -q -e "$work/nginx-error.log" -c "$work/nginx.conf"
nginx -e "$work/nginx-error.log" -c "$work/nginx.conf" -g 'daemon off;' </dev/null >/dev/null 2>&1 &
npid=$!
"$bin" "$ours" "$work/cert.pem" "$work/key.pem" "$work/page.html" >/dev/null &
pid=$!
for port in "$ours" "$theirs"; do
  for _ in $(seq 100); do
    curl -sf --cacert "$work/cert.pem" "https://localhost:$port/page.html" >/dev/null && break
    sleep 0.1
  done
done

# Resident memory in KiB of a process and its direct children.
rss() {
  local total=0 q
  for q in $1 $(ps -o pid= --ppid "$1" 2>/dev/null); do
    total=$((total + $(awk '/^VmRSS:/{print $2}' /proc/$q/status 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# Handshakes per second: "new" full ones or "reuse" resumed ones.
handshakes() {
  openssl s_time -connect "127.0.0.1:$1" -"$2" -time "$secs" 2>/dev/null |
    awk '/connections in .* real seconds/ {printf "%.0f", $1 / $4}'
}
requests() {
  local threads=$(( $2 < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$2" -d"${secs}s" "https://127.0.0.1:$1/page.html" | awk '/^Requests\/sec/ {print $2}'
}

printf "memory idle (KiB RSS): tls_serve %s, nginx %s\n" "$(rss "$pid")" "$(rss "$npid")"
printf "%-10s %6s %14s %16s %12s %12s\n" server round "full hs/s" "resumed hs/s" "req/s c=16" "req/s c=1"
for r in $(seq "$rounds"); do
  for s in tls_serve nginx; do
    port=$ours; [ "$s" = nginx ] && port=$theirs
    printf "%-10s %6s %14s %16s %12s %12s\n" "$s" "$r" "$(handshakes "$port" new)" \
      "$(handshakes "$port" reuse)" "$(requests "$port" 16)" "$(requests "$port" 1)"
  done
done
printf "memory after load (KiB RSS): tls_serve %s, nginx %s\n" "$(rss "$pid")" "$(rss "$npid")"
