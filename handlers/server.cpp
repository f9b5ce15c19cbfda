// The server page: the server's own record (name, addresses, port, keys, DNS
// name, client DNS, allowed networks, PostUp and PreDown), the interface
// name, the client network and autostart. A form whose values the tunnel
// cannot use, that would contradict a peer or the board's own networks, or
// whose new interface name another tool's tunnel has, comes back with a message
// beside each such field and changes nothing; a good one is saved as
// one update of the file, the reference configuration rewritten, and what
// changed applied to the running tunnel (what only a restart applies is
// shown on the dashboard).
#include "access/session.h"
#include "config/config.h"
#include "handlers/form_fields.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/device/interface.h"
#include "internal/host/probes.h"
#include "internal/host/public_address.h"
#include "internal/net/record_checks.h"
#include "internal/tunnel/owner.h"
#include "internal/tunnel/takeover.h"
#include "internal/wgconf/reference_file.h"
#include "internal/wgconf/wg_text.h"
#include "lib/http/message.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace handlers {

namespace {

// The public address as a one-line value: the echo service is outside input.
// Shown beside an empty public name as a suggestion, never stored by itself.
std::string PublicAddressLine() {
  std::string clean = lib::text::StripControl(host::GetPublicIPRemembered());
  return std::string(lib::text::TrimSpace(clean));
}

// The server form as typed, before its keys are settled.
struct ServerForm {
  std::string name, networkcidr, privatekey, publickey, address, dns, fqdn, allowedips;
  std::string postup, predown, listenport;
  std::string wginterface;  // the stored name when the form sent none
  bool autostart = false;
};

ServerForm ReadForm(const Request& r, const config::Config& c) {
  ServerForm f;
  f.name = OneLineField(r, "name");
  f.wginterface = r.HasPostFormValue("wginterface") ? OneLineField(r, "wginterface") : c.WgInterface;
  f.networkcidr = OneLineField(r, "networkcidr");
  f.autostart = r.PostFormValue("autostart") == "true";
  f.privatekey = OneLineField(r, "privatekey");
  f.publickey = OneLineField(r, "publickey");
  f.address = OneLineField(r, "address");
  f.dns = OneLineField(r, "dns");
  f.fqdn = OneLineField(r, "fqdn");  // cleared stays cleared: never refilled from the lookup
  f.allowedips = OneLineField(r, "allowedips");
  f.postup = r.PostFormValue("postup");
  f.predown = r.PostFormValue("predown");
  f.listenport = OneLineField(r, "listenport");
  if (f.listenport.empty()) f.listenport = config::kDefaultListenPort;
  return f;
}

// The fields the tunnel could not use, by form field.
FieldErrors Check(const ServerForm& f) {
  FieldErrors errors;
  CheckField(errors, "wginterface", f.wginterface, CheckInterfaceName);
  CheckField(errors, "networkcidr", f.networkcidr, CheckClientNetwork);
  CheckField(errors, "fqdn", f.fqdn, CheckPublicName, Blank::Allowed);
  CheckField(errors, "address", f.address, CheckAddress);
  CheckField(errors, "listenport", f.listenport, CheckPort);
  CheckField(errors, "dns", f.dns, CheckDNSServers, Blank::Allowed);
  CheckField(errors, "allowedips", f.allowedips, CheckNetworks, Blank::Allowed);
  return errors;
}

// The form's values over the record; nothing else of it changes.
void Apply(const ServerForm& f, const config::KeyPair& keys, config::Config& c) {
  c.WgSelf.Name = f.name;
  c.WgInterface = f.wginterface;
  c.NetworkCIDR = f.networkcidr;
  c.AutoStart = f.autostart;
  c.WgSelf.PrivateKey = keys.PrivateKey;
  c.WgSelf.PublicKey = keys.PublicKey;
  c.WgSelf.Address = f.address;
  c.WgSelf.DNS = f.dns;
  c.WgSelf.FQDN = f.fqdn;
  c.WgSelf.AllowedIPs = f.allowedips;
  c.WgSelf.PostUp = f.postup;
  c.WgSelf.PreDown = f.predown;
  c.WgSelf.ListenPort = f.listenport;
}

void ServerPage(ResponseWriter& w, const utils::Auth& auth, const config::Config& shown,
                const config::Config& stored, const FieldErrors& errors, int status) {
  PageData data{{"Auth", AuthData(auth)}, {"Config", ConfigData(shown)}};
  data.Set("PublicIP", PublicAddressLine());
  config::WgPeer self = device::WithPortInUse(stored.WgSelf);
  data.Set("Conf", wgconf::GenerateWGConf(self, stored.WgPeers));
  data.Set("Errors", ErrorsData(errors));
  data.Set("Https", HttpsData(stored));
  data.Set("Message", errors.empty() ? "" : status == 400 ? "Nothing was saved: correct the marked fields."
                                                           : "Some stored settings cannot be used: see the marked fields.");
  renderTemplate(w, "server", std::move(data), status);
}

// The stored record as the form shows it: the port in use, and a warning
// beside each stored value the tunnel could not use.
void ServerGet(ResponseWriter& w, const utils::Auth& auth, const config::Config& c) {
  config::Config shown = c;
  shown.WgSelf.ListenPort = config::PortInUse(c.WgSelf);
  ServerForm stored;
  stored.wginterface = shown.WgInterface;
  stored.networkcidr = shown.NetworkCIDR;
  stored.address = shown.WgSelf.Address;
  stored.dns = shown.WgSelf.DNS;
  stored.fqdn = shown.WgSelf.FQDN;
  stored.allowedips = shown.WgSelf.AllowedIPs;
  stored.listenport = shown.WgSelf.ListenPort;
  FieldErrors warnings = Check(stored);
  warnings.merge(net::StoredServerContradictions(c, host::GetHostNetworks(c.WgInterface)));
  ServerPage(w, auth, shown, c, AsStoredWarnings(std::move(warnings)), 200);
}

// Why a new interface name cannot be used: another tool's tunnel (a running
// interface or a wg-quick file) has it. Empty when it is free or unchanged.
std::string ForeignInterface(const std::string& name, const config::Config& c) {
  if (name == c.WgInterface || !CheckInterfaceName(name).empty() || !tunnel::FindExistingTunnel(name)) return {};
  return "This host has a WireGuard tunnel " + name + " that this console did not make: choose another interface "
         "name.";
}

void ServerPost(ResponseWriter& w, Request& r, const utils::Auth& auth, const config::Config& c) {
  ServerForm form = ReadForm(r, c);
  FieldErrors errors = Check(form);
  if (std::string why = ForeignInterface(form.wginterface, c); !why.empty()) errors.emplace("wginterface", why);
  auto keys = FormKeys(form.privatekey, form.publickey);
  if (!keys) errors.emplace(form.privatekey.empty() || IsWgKey(form.privatekey) ? "publickey" : "privatekey",
                            keys.error());
  // Shown again as typed, nothing saved, the tunnel left alone.
  auto refuse = [&](const FieldErrors& why) {
    config::Config typed = c;
    Apply(form, config::KeyPair{form.privatekey, form.publickey}, typed);
    ServerPage(w, auth, typed, c, why, 400);
  };
  if (!errors.empty()) return refuse(errors);
  net::HostNetworks host = host::GetHostNetworks(c.WgInterface);
  config::Config before;
  auto saved = config::UpdateConfig([&](config::Config& fresh) -> std::expected<void, std::string> {
    before = fresh;
    Apply(form, *keys, fresh);
    // Checked against the file as it is now, so that no save in between escapes it.
    errors = net::ServerContradictions(before, fresh, host);
    if (!errors.empty()) return std::unexpected("contradicts the stored records");
    return {};
  });
  if (!errors.empty()) return refuse(errors);
  if (!saved) {
    lib::log::Print(saved.error());
    return lib::http::ServerError(w, saved.error());
  }
  if (auto written = wgconf::RefreshWGconf(); !written) lib::log::Print(written.error().reason);
  tunnel::TunnelApplyServer(before);
  lib::http::Redirect(w, r, "/", 303);
}

}  // namespace

void Server(ResponseWriter& w, Request& r) {
  utils::Auth auth = utils::GetAuth(r);
  auto c = config::GetConfig();
  if (!c) return lib::http::ServerError(w, c.error());
  if (r.method == "GET") return ServerGet(w, auth, *c);
  if (r.method == "POST") return ServerPost(w, r, auth, *c);
  w.WriteHeader(200);
}

}  // namespace handlers
