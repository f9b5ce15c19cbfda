# What the shell tests share about the console's own file, sourced by each:
# the file a test starts a console from, its records written as the console
# writes them, and the server page's form filled in from a stored file.

# peer_json ID NAME PUBLIC_KEY ADDRESS: a client peer as the peer page stores
# one: enabled, that address alone as its allowed list, no keep-alive.
peer_json() {
  printf '{"ID":"%s","Name":"%s","Enabled":true,"PublicKey":"%s","Address":"%s",' "$1" "$2" "$3" "$4"
  printf '"AllowedIPs":"%s/32","PersistentKeepalive":"0"}' "$4"
}

# server_json ADDRESS NETWORK FQDN PRIVATE_KEY PUBLIC_KEY: the server's own
# record as first-run setup makes it ("WG Server", listening on 51820), the
# client network its allowed list, reached by phones at FQDN.
server_json() {
  printf '{"ID":"server","Name":"WG Server","Enabled":true,"Address":"%s","ListenPort":"51820",' "$1"
  printf '"FQDN":"%s","AllowedIPs":"%s","PrivateKey":"%s","PublicKey":"%s","PersistentKeepalive":"0"}' \
    "$3" "$2" "$4" "$5"
}

# console_file FILE PEERS [PASSWORD_HASH NETWORK SERVER]: the console's file,
# mode 0600, listening on 127.0.0.1:8000 with the tunnel wg0 and PEERS (a JSON
# list of peer_json records). With the hash of the account "admin", the
# client network and the server's record: a console set up, whose tunnel
# starts with it. Without them: one waiting for its first-run setup.
console_file() {
  local file=$1 peers=$2
  if [ $# -gt 2 ]; then
    printf '{"Username":"admin","Password":"%s","NetworkCIDR":"%s","HttpListen":"127.0.0.1:8000",
 "WgInterface":"wg0","AutoStart":true,\n "WgSelf":%s,\n "WgPeers":%s}\n' "$3" "$4" "$5" "$peers" > "$file"
  else
    printf '{"WgInterface":"wg0","AutoStart":false,"HttpListen":"127.0.0.1:8000",\n "WgPeers":%s}\n' \
      "$peers" > "$file"
  fi
  chmod 600 "$file"
}

# server_form FILE [FIELD VALUE]...: the server page's form, URL-encoded, with
# every field as FILE holds it but for the FIELD VALUE pairs given.
server_form() {
  node -e '
    const [file, ...changes] = process.argv.slice(1);
    const c = JSON.parse(require("fs").readFileSync(file, "utf8"));
    const s = c.WgSelf;
    const form = { name: s.Name, networkcidr: c.NetworkCIDR, fqdn: s.FQDN, address: s.Address,
                   listenport: s.ListenPort, dns: s.DNS, allowedips: s.AllowedIPs, postup: s.PostUp,
                   predown: s.PreDown, privatekey: s.PrivateKey, publickey: s.PublicKey };
    if (c.AutoStart) form.autostart = "true";
    for (let i = 0; i < changes.length; i += 2) form[changes[i]] = changes[i + 1];
    form.action = "save";
    const body = new URLSearchParams();
    for (const [k, v] of Object.entries(form)) body.append(k, v ?? "");
    process.stdout.write(body.toString());' "$@"
}
