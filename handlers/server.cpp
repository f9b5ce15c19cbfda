// The server page: the server's own record (name, addresses, port, keys, DNS
// name, client DNS, allowed networks, PostUp and PreDown), the client network
// and autostart, saved as one update of the file, and the reference
// configuration rewritten after it. The running interface is not touched: the
// changes apply at the next start.
#include "config/config.h"
#include "handlers/form_fields.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/tools/gen_wgconfig.h"
#include "internal/tools/public_ip_memo.h"
#include "lib/log/log.h"
#include "lib/text/text.h"
#include "utils/answers.h"
#include "utils/session.h"

namespace handlers {

namespace {

constexpr std::string_view kDefaultListenPort = "51820";

// The public address as a one-line value: the echo service is outside input.
std::string PublicAddressLine() {
  std::string clean = lib::text::StripControl(tools::GetPublicIPRemembered());
  return std::string(lib::text::TrimSpace(clean));
}

// The server form as typed, before its keys are settled.
struct ServerForm {
  std::string name, networkcidr, privatekey, publickey, address, dns, fqdn, allowedips;
  std::string postup, predown, listenport;
  bool autostart = false;
};

ServerForm ReadForm(const Request& r) {
  ServerForm f;
  f.name = OneLineField(r, "name");
  f.networkcidr = OneLineField(r, "networkcidr");
  f.autostart = r.PostFormValue("autostart") == "true";
  f.privatekey = OneLineField(r, "privatekey");
  f.publickey = OneLineField(r, "publickey");
  f.address = OneLineField(r, "address");
  f.dns = OneLineField(r, "dns");
  f.fqdn = OneLineField(r, "fqdn");
  if (f.fqdn.empty()) f.fqdn = PublicAddressLine();
  f.allowedips = OneLineField(r, "allowedips");
  f.postup = r.PostFormValue("postup");
  f.predown = r.PostFormValue("predown");
  f.listenport = OneLineField(r, "listenport");
  if (f.listenport.empty()) f.listenport = kDefaultListenPort;
  return f;
}

// The form's values over the record; nothing else of it changes.
void Apply(const ServerForm& f, const config::KeyPair& keys, config::Config& c) {
  c.WgSelf.Name = f.name;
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
                const config::Config& stored, const std::string& message, int status) {
  PageData data{{"Auth", AuthData(auth)}, {"Config", ConfigData(shown)}};
  data.Set("PublicIP", PublicAddressLine());
  data.Set("Conf", tools::GenerateWGConf(stored.WgSelf, stored.WgPeers));
  data.Set("Message", message);
  renderTemplate(w, "server", std::move(data), status);
}

void ServerPost(ResponseWriter& w, Request& r, const utils::Auth& auth, const config::Config& c) {
  ServerForm form = ReadForm(r);
  auto keys = FormKeys(form.privatekey, form.publickey);
  if (!keys) {
    // Shown again as typed, nothing saved.
    config::Config typed = c;
    Apply(form, config::KeyPair{form.privatekey, form.publickey}, typed);
    return ServerPage(w, auth, typed, c, keys.error(), 400);
  }
  auto saved = config::UpdateConfig([&](config::Config& fresh) -> std::expected<void, std::string> {
    Apply(form, *keys, fresh);
    return {};
  });
  if (!saved) {
    lib::log::Print(saved.error());
    return utils::ServerError(w, saved.error());
  }
  if (std::string err = tools::RefreshWGconf(); !err.empty()) lib::log::Print(err);
  lib::http::Redirect(w, r, "/", 303);
}

}  // namespace

void Server(ResponseWriter& w, Request& r) {
  utils::Auth auth = utils::GetAuth(r);
  auto c = config::GetConfig();
  if (!c) return utils::ServerError(w, c.error());
  if (r.method == "GET") return ServerPage(w, auth, *c, *c, "", 200);
  if (r.method == "POST") return ServerPost(w, r, auth, *c);
  w.WriteHeader(200);
}

}  // namespace handlers
