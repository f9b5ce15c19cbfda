// The server page: the server's own record (name, addresses, port, keys, DNS
// name, client DNS, allowed networks, PostUp and PreDown, what peers reach
// and the home networks), the interface name, the client network and
// autostart. A form whose values the tunnel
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
#include "handlers/reach_fields.h"
#include "handlers/render.h"
#include "handlers/server_form.h"
#include "handlers/public_address_fields.h"
#include "internal/device/interface.h"
#include "internal/firewall/table.h"
#include "internal/host/probes.h"
#include "internal/host/public_address.h"
#include "internal/net/address_pool.h"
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

// The form's values over the record; nothing else of it changes. With a new
// IPv6 client network, the server's IPv6 address follows it (its pair
// there), and so do Allowed IPs that were the client networks.
void Apply(const ServerForm& f, const config::KeyPair& keys, config::Config& c) {
  std::string was6 = c.NetworkCIDR6;
  bool followed = net::CanonicalList(f.allowedips) == net::CanonicalList(net::ClientNetworks(c.NetworkCIDR, was6));
  c.WgSelf.Name = f.name;
  c.WgInterface = f.wginterface;
  c.NetworkCIDR = f.networkcidr;
  c.NetworkCIDR6 = f.networkcidr6;
  c.AutoStart = f.autostart;
  c.WgSelf.PrivateKey = keys.PrivateKey;
  c.WgSelf.PublicKey = keys.PublicKey;
  c.WgSelf.Address = net::MovedToNetwork6(f.address, f.networkcidr, was6, f.networkcidr6);
  c.WgSelf.DNS = f.dns;
  c.WgSelf.FQDN = f.fqdn;
  c.WgSelf.AllowedIPs = f.allowedips;
  if (followed && was6 != f.networkcidr6) c.WgSelf.AllowedIPs = net::ClientNetworks(f.networkcidr, f.networkcidr6);
  c.WgSelf.PostUp = f.postup;
  c.WgSelf.PreDown = f.predown;
  c.WgSelf.ListenPort = f.listenport;
  c.WgSelf.Reach = f.reach;
  c.WgSelf.HomeNetworks = f.homenetworks;
  c.Masquerade6 = f.masquerade6;
}

void ServerPage(ResponseWriter& w, const gate::Auth& auth, const config::Config& shown,
                const config::Config& stored, const FieldErrors& errors, int status) {
  PageData data{{"Auth", AuthData(auth)}, {"Config", ConfigData(shown)}};
  data.Set("PublicIP", PublicAddressLine());
  config::WgPeer self = device::WithPortInUse(stored.WgSelf);
  data.Set("Conf", wgconf::GenerateWGConf(self, stored.WgPeers));
  data.Set("Errors", ErrorsData(errors));
  data.Set("Https", HttpsData(stored));
  data.Set("TotpOn", !stored.TotpSecret.empty());
  data.Set("Metrics", MetricsData(stored));
  SetReachData(data, shown);
  data.Set("Masquerade6", shown.Masquerade6 != "off");
  SetPublicIPv6(data, stored);
  data.Set("Message", errors.empty() ? "" : status == 400 ? "Nothing was saved: correct the marked fields."
                                                           : "Some stored settings cannot be used: see the marked fields.");
  renderTemplate(w, "server", std::move(data), status);
}

// The stored record as the form shows it: the port in use, and a warning
// beside each stored value the tunnel could not use.
void ServerGet(ResponseWriter& w, const gate::Auth& auth, const config::Config& c) {
  config::Config shown = c;
  shown.WgSelf.ListenPort = config::PortInUse(c.WgSelf);
  ServerForm stored;
  stored.wginterface = shown.WgInterface;
  stored.networkcidr = shown.NetworkCIDR;
  stored.networkcidr6 = shown.NetworkCIDR6;
  stored.address = shown.WgSelf.Address;
  stored.dns = shown.WgSelf.DNS;
  stored.fqdn = shown.WgSelf.FQDN;
  stored.allowedips = shown.WgSelf.AllowedIPs;
  stored.listenport = shown.WgSelf.ListenPort;
  stored.reach = shown.WgSelf.Reach;
  stored.homenetworks = shown.WgSelf.HomeNetworks;
  FieldErrors warnings = CheckServerForm(stored);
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

void ServerPost(ResponseWriter& w, Request& r, const gate::Auth& auth, const config::Config& c) {
  PostedServerForm posted = ReadServerPost(r, c);
  ServerForm& form = posted.form;
  const std::optional<config::KeyPair>& keys = posted.keys;
  FieldErrors errors = std::move(posted.errors);
  // What only the host can tell, asked once the form itself is read.
  if (std::string why = ForeignInterface(form.wginterface, c); !why.empty()) errors.emplace("wginterface", why);
  // Shown again as typed, nothing saved, the tunnel left alone.
  auto refuse = [&](const FieldErrors& why) {
    config::Config typed = c;
    Apply(form, config::KeyPair{form.privatekey, form.publickey}, typed);
    ServerPage(w, auth, typed, c, why, 400);
  };
  if (!errors.empty()) return refuse(errors);
  // The list detected is not stored: it follows the board's way out.
  form.homenetworks = StoredHomeNetworks(form.homenetworks, firewall::DetectHomeNetworks(c));
  net::HostNetworks host = host::GetHostNetworks(c.WgInterface);
  config::Config before;
  auto saved = config::UpdateConfig([&](config::Config& fresh) -> lib::Result<void> {
    before = fresh;
    Apply(form, *keys, fresh);
    // Checked against the file as it is now, so that no save in between escapes it.
    errors = net::ServerContradictions(before, fresh, host);
    if (!errors.empty()) return lib::Fail("contradicts the stored records");
    return {};
  });
  if (!errors.empty()) return refuse(errors);
  if (!saved) {
    lib::log::Print(saved.error().reason);
    return lib::http::ServerError(w, saved.error().reason);
  }
  if (auto written = wgconf::RefreshWGconf(); !written) lib::log::Print(written.error().reason);
  tunnel::TunnelApplyServer(before);
  lib::http::Redirect(w, r, "/", 303);
}

}  // namespace

void Server(ResponseWriter& w, Request& r) {
  gate::Auth auth = gate::GetAuth(r);
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  config::SharedConfig c = *read;
  if (r.method == "GET") return ServerGet(w, auth, *c);
  if (r.method == "POST") return ServerPost(w, r, auth, *c);
  w.WriteHeader(200);
}

}  // namespace handlers
