#!/usr/bin/env bash
# testssl.sh (Debian's testssl.sh) against the HTTPS listener alone: a
# self-signed ECDSA P-256 certificate made for the run, build/bench/tls_serve
# on loopback, a full default scan. Prints the scan, then a summary: the
# protocols offered, the ciphers per protocol, and every finding rated above
# OK/INFO. Takes minutes; not run by ctest or CI.
#   bench/tls-scan.sh [build/bench/tls_serve] [port]
set -euo pipefail
bin=$(realpath "${1:-build/bench/tls_serve}")
port=${2:-18443}
for tool in testssl openssl curl python3; do
  command -v "$tool" >/dev/null || { echo "tls-scan: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"$bin" "$port" "$work/cert.pem" "$work/key.pem" &
pid=$!
for _ in $(seq 100); do
  curl -sf --cacert "$work/cert.pem" "https://localhost:$port/" >/dev/null && break
  sleep 0.1
done

testssl --quiet --color 0 --warnings batch --ip 127.0.0.1 --jsonfile "$work/scan.json" \
  "https://localhost:$port" || true

python3 - "$work/scan.json" <<'PY'
import json, sys
findings = json.load(open(sys.argv[1]))
print("\n== summary")
protocols = [f["id"] for f in findings if f["id"] in
             ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3") and "not offered" not in f["finding"]]
print("protocols offered:", " ".join(protocols) or "none")
for f in findings:  # cipher categories, each cipher offered, the order per protocol
    if f["id"].startswith("cipher") and f["id"] != "cipher_order":
        print(f"{f['id']}: {f['finding']}")
rank = {"LOW": 1, "MEDIUM": 2, "HIGH": 3, "CRITICAL": 4, "WARN": 1}
worse = [f for f in findings if f.get("severity") in rank]
print(f"findings above OK/INFO: {len(worse)}")
for f in sorted(worse, key=lambda f: -rank[f["severity"]]):
    print(f"  {f['severity']:8} {f['id']}: {f['finding']}")
PY
