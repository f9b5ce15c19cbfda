#!/usr/bin/env bash
# The console over HTTPS, in a server network namespace with a client
# namespace on a veth pair: the certificate it makes verifies against itself
# with openssl, names the host's addresses and public name, and keeps its key
# 0600; curl trusting that certificate reaches every page; the fingerprint on
# the server and help pages is the served certificate's; the session cookie
# is Secure over HTTPS only; plain HTTP from the client is redirected while
# loopback is served; a hang-up picks up the administrator's own pair, never
# writes it, refuses a broken one keeping what it served, keeps the made
# certificate while the host's addresses change and makes a new one for the
# same key when the public name changes, all while a connection opened before
# stays open; the switch turns the redirect
# off. Namespaces, processes and the work folder are removed on every way out.
#   bash tests/e2e/https_console.sh <tarnvel-test binary> <bcrypt_hash helper>
set -euo pipefail
bin=$(realpath "$1")
hash_tool=$(realpath "$2")
source "$(dirname "$0")/netns_lib.sh"
netns_begin https

ip_srv=192.0.2.51
ca="$work/served.pem"
# curl in the server namespace, trusting $ca, the session in a cookie jar.
console() { ip netns exec "$srv" curl -sS --cacert "$ca" -b "$work/jar" -c "$work/jar" "$@"; }
# The certificate a new TLS connection to ADDRESS:PORT is served, as PEM.
served_cert() {
  ip netns exec "$srv" openssl s_client -connect "$1" -servername localhost < /dev/null 2> /dev/null \
    | openssl x509
}
fingerprint_of() { openssl x509 -noout -fingerprint -sha256 -in "$1" | sed 's/^.*Fingerprint=//'; }
served_fingerprint() { served_cert "$ip_srv:8443" > "$work/now.pem" && fingerprint_of "$work/now.pem"; }
# Waits until the console's output holds N lines matching REGEX.
wait_logged() {
  for _ in $(seq 100); do
    [ "$(grep -Ec "$2" "$work/server.log" || true)" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "never logged $1 line(s) matching: $2"
}
hangup() { kill -HUP "$server_pid"; wait_logged "$1" "$2"; }

netns_pair "hs$id" "$ip_srv" 192.0.2.52
mkdir -p "$work/bin"
for tool in ip wg curl journalctl resolvectl resolvconf; do printf '#!/bin/sh\nexit 0\n' > "$work/bin/$tool"; done
chmod 755 "$work"/bin/*

hash=$("$hash_tool" pw)
cat > "$work/tarnvel.json" <<JSON
{"Username":"admin","Password":"$hash","NetworkCIDR":"10.81.0.0/24","HttpListen":"0.0.0.0:8000",
 "HttpsListen":"0.0.0.0:8443","WgInterface":"wg0","AutoStart":false,
 "WgSelf":{"ID":"server","Name":"WG Server","Enabled":true,"Address":"10.81.0.1","ListenPort":"51820",
           "FQDN":"vpn.example.test:51820","AllowedIPs":"10.81.0.0/24","PersistentKeepalive":"0"},
 "WgPeers":[]}
JSON
chmod 600 "$work/tarnvel.json"
start_console "$bin"
wait_logged 1 'HTTPS certificate fingerprint \(SHA-256\): [0-9A-F:]{95} of .*tarnvel-https.crt'
wait_logged 1 'Listening on'

# 1. The made certificate: verifies against itself, names the host, key 0600.
made="$work/tarnvel-https.crt"
[ "$(stat -c %a "$work/tarnvel-https.key")" = 600 ] || fail "the key file is not 0600"
openssl verify -CAfile "$made" "$made" > /dev/null || fail "openssl verify refuses the made certificate"
sans=$(openssl x509 -noout -ext subjectAltName -in "$made")
host=$(hostname)
for name in "IP Address:$ip_srv" "IP Address:127.0.0.1" "DNS:vpn.example.test" "DNS:${host,,}" \
            "DNS:${host%%.*}.local"; do
  grep -qiF "$name" <<< "$sans" || fail "the certificate does not name $name: $sans"
done
cp "$made" "$ca"
cmp -s <(served_cert "$ip_srv:8443") "$made" || fail "the listener does not serve the made certificate"
first=$(fingerprint_of "$made")
grep -qF "HTTPS certificate fingerprint (SHA-256): $first" "$work/server.log" || fail "the log gives another fingerprint"

# 2. Login over HTTPS: the session cookie is Secure; every page is reached.
headers=$(console -o /dev/null -D - -d username=admin -d password=pw "https://$ip_srv:8443/login")
grep -qiE '^set-cookie: user-session=.*; Secure' <<< "$headers" || fail "no Secure session cookie over HTTPS: $headers"
for page in / /network /wgstatus /wglog /readme /server /peer /login /css/layout-local.css /favicon.ico; do
  code=$(console -o "$work/page.html" -w '%{http_code}' -L "https://$ip_srv:8443$page") \
    || fail "curl --cacert could not reach $page"
  [ "$code" = 200 ] || fail "$page answered $code over HTTPS"
done
console -o "$work/page.html" "https://$ip_srv:8443/server"
grep -qF "id=\"https-fingerprint\">$first<" "$work/page.html" || fail "the server page does not show $first"
console -o "$work/page.html" "https://$ip_srv:8443/readme"
grep -qF "id=\"readme-https-fingerprint\">$first<" "$work/page.html" || fail "the help page does not show $first"

# 3. Plain HTTP: loopback is served (no Secure cookie), any other source is
# sent to the same path on HTTPS.
headers=$(ip netns exec "$srv" curl -sS -o /dev/null -D - -d username=admin -d password=pw http://127.0.0.1:8000/login)
grep -qE '^HTTP/1.1 303' <<< "$headers" || fail "loopback login not served: $headers"
grep -qiE '^set-cookie: user-session=' <<< "$headers" || fail "no session cookie over loopback HTTP"
! grep -qiE '^set-cookie: user-session=.*Secure' <<< "$headers" || fail "a Secure cookie over plain HTTP"
for from in "$srv" "$cli"; do
  answer=$(ip netns exec "$from" curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' \
           "http://$ip_srv:8000/peer?x=1")
  case "$answer" in
    30[1278]" https://$ip_srv:8443/peer?x=1") ;;
    *) fail "plain HTTP from $from answered '$answer'" ;;
  esac
done
# The built-in static files are public and stay readable over plain HTTP (the
# switch's answer page, served plain, needs them).
answer=$(ip netns exec "$cli" curl -sS -o /dev/null -w '%{http_code}' "http://$ip_srv:8000/css/layout-local.css")
[ "$answer" = 200 ] || fail "a static file over plain HTTP answered $answer"

# 4. A connection opened before the hang-ups stays open across them.
exec {held_in}> >(ip netns exec "$srv" openssl s_client -quiet -connect "$ip_srv:8443" \
                   -CAfile "$ca" > "$work/held.out" 2>&1)
printf 'GET /login HTTP/1.1\r\nHost: %s:8443\r\n\r\n' "$ip_srv" >&"$held_in"

# 5. The administrator's own pair, used on a hang-up and never written.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=own \
  -addext "subjectAltName=IP:$ip_srv" -keyout "$work/tarnvel-https-own.key" \
  -out "$work/tarnvel-https-own.crt" 2> /dev/null
cp "$work/tarnvel-https-own.crt" "$work/own.crt.copy"
cp "$work/tarnvel-https-own.key" "$work/own.key.copy"
own=$(fingerprint_of "$work/tarnvel-https-own.crt")
hangup 1 "HTTPS certificate reloaded from .*tarnvel-https-own.crt"
[ "$(served_fingerprint)" = "$own" ] || fail "a new connection is not served the own certificate"
cp "$work/tarnvel-https-own.crt" "$ca"
console -o "$work/page.html" "https://$ip_srv:8443/server"
grep -qF ">$own<" "$work/page.html" || fail "the server page does not show the own fingerprint"
[ "$(fingerprint_of "$made")" = "$first" ] || fail "the made certificate changed while the own pair is used"

# 6. A broken own pair is refused and the served one kept.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/tarnvel-https-own.key" 2> /dev/null
cp "$work/tarnvel-https-own.key" "$work/other.key"
hangup 1 "HTTPS certificate refused: .*tarnvel-https-own.crt and .*the key is not the certificate's"
[ "$(served_fingerprint)" = "$own" ] || fail "the refused pair replaced the served one"
cmp -s "$work/tarnvel-https-own.key" "$work/other.key" || fail "the console wrote the own key file"
cmp -s "$work/tarnvel-https-own.crt" "$work/own.crt.copy" || fail "the console wrote the own certificate file"

# 7. Without an own pair the made one comes back unchanged while the names
# stay, and a new one is made when they change.
rm "$work/tarnvel-https-own.crt" "$work/tarnvel-https-own.key"
cp "$made" "$work/made.before"
hangup 2 "HTTPS certificate reloaded from "
cmp -s "$made" "$work/made.before" || fail "the made certificate was made again with the same names"
[ "$(served_fingerprint)" = "$first" ] || fail "the made certificate is not served again"
hangup 1 "the HTTPS certificate is unchanged \($first\)"
# A new address of the host (DHCP, a temporary IPv6 address) is no reason for
# a new certificate; a new public name is, and the key stays.
ip -n "$srv" addr add 198.51.100.7/32 dev lo
hangup 2 "the HTTPS certificate is unchanged \($first\)"
cmp -s "$made" "$work/made.before" || fail "a new address made a new certificate"
cp "$work/tarnvel-https.key" "$work/key.before"
sed -i "s/vpn\\.example\\.test:51820/vpn2.example.test:51820/" "$work/tarnvel.json"
grep -qF vpn2.example.test "$work/tarnvel.json" || fail "the test could not change the public name"
hangup 1 "Made a new HTTPS certificate for .*vpn2\.example\.test"
second=$(fingerprint_of "$made")
[ "$second" != "$first" ] || fail "no new certificate for the new public name"
sans=$(openssl x509 -noout -ext subjectAltName -in "$made")
grep -qF "DNS:vpn2.example.test" <<< "$sans" || fail "the new certificate does not name the new public name: $sans"
grep -qF "IP Address:198.51.100.7" <<< "$sans" || fail "the new certificate does not name the host's addresses now: $sans"
cmp -s "$work/tarnvel-https.key" "$work/key.before" || fail "the new certificate came with a new key"
[ "$(openssl x509 -noout -pubkey -in "$made")" = "$(openssl x509 -noout -pubkey -in "$work/made.before")" ] \
  || fail "the new certificate is for another key"
[ "$(served_fingerprint)" = "$second" ] || fail "the new certificate is not served"

printf 'GET /login HTTP/1.1\r\nHost: %s:8443\r\nConnection: close\r\n\r\n' "$ip_srv" >&"$held_in"
exec {held_in}>&-
for _ in $(seq 50); do [ "$(grep -c '^HTTP/1.1 200' "$work/held.out" || true)" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c '^HTTP/1.1 200' "$work/held.out" || true)" = 2 ] \
  || fail "the connection opened before the hang-ups did not answer twice: $(cat "$work/held.out")"

# 8. The switch off: the redirect stops at once; the listener stays until restart.
cp "$made" "$ca"
console -o /dev/null -d username=admin -d password=pw "https://$ip_srv:8443/login"
answer=$(console -o "$work/page.html" -w '%{http_code}' -d https=off -d action=save \
         "https://$ip_srv:8443/server/https")
[ "$answer" = 303 ] || fail "switching off answered '$answer'"
grep -q '"HttpsListen"' "$work/tarnvel.json" && fail "HttpsListen is still in the file"
answer=$(ip netns exec "$cli" curl -sS -o /dev/null -w '%{http_code}' "http://$ip_srv:8000/login")
[ "$answer" = 200 ] || fail "plain HTTP still redirected after switching off ($answer)"
console -o "$work/page.html" "https://$ip_srv:8443/server"
grep -q 'keeps running until Tarnvel is restarted' "$work/page.html" || fail "the page does not say the listener stays"
# And on again from a plain-HTTP page (loopback): the answer is a page with
# the fingerprint and the way over, and the redirect is back at the default address.
plain() { ip netns exec "$srv" curl -sS -b "$work/jar-plain" -c "$work/jar-plain" "$@"; }
plain -o /dev/null -d username=admin -d password=pw http://127.0.0.1:8000/login
answer=$(plain -o "$work/page.html" -w '%{http_code}' -d https=on -d action=save http://127.0.0.1:8000/server/https)
[ "$answer" = 200 ] || fail "switching on from plain HTTP answered $answer"
grep -qF "id=\"https-fingerprint\">$second<" "$work/page.html" || fail "the answer does not show $second"
grep -qF 'href="https://127.0.0.1:8443/server"' "$work/page.html" || fail "the answer does not lead to HTTPS"
grep -q '"HttpsListen": "0.0.0.0:8443"' "$work/tarnvel.json" || fail "HttpsListen not stored as 0.0.0.0:8443"
answer=$(ip netns exec "$cli" curl -sS -o /dev/null -w '%{http_code}' "http://$ip_srv:8000/login")
[ "$answer" = 301 ] || [ "$answer" = 302 ] || [ "$answer" = 307 ] || [ "$answer" = 308 ] \
  || fail "plain HTTP not redirected after switching on again ($answer)"
echo "PASS"
