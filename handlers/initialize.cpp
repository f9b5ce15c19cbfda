// First-run setup: the administrator account, the client network, the public
// name or address that devices will reach, and a fresh server identity, saved
// as one update once every field is known to be usable (a client network
// that overlaps one of the board's own networks is not); then, with autostart
// on, the tunnel starts from that record. Only the owner can set up: a setup
// from anywhere but this machine must give the setup code from the log. The
// first setup to reach the file wins; every later one is refused.
#include <chrono>

#include "config/config.h"
#include "config/identity.h"
#include "handlers/form_fields.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/tools/gen_wgconfig.h"
#include "internal/tools/host_probes.h"
#include "internal/tools/iptools.h"
#include "internal/tools/public_ip_memo.h"
#include "internal/tools/record_checks.h"
#include "internal/tools/tunnel.h"
#include "lib/http/message.h"
#include "lib/log/log.h"
#include "lib/text/text.h"
#include "utils/access/password.h"
#include "utils/access/session.h"
#include "utils/access/setup_code.h"

namespace handlers {

namespace {

constexpr std::string_view kAlreadySetUp = "This console is already set up; log in instead.";
constexpr std::string_view kWrongCode =
    "The setup code is not right. The console writes the current one in its log: on the board, run "
    "journalctl -u tarnvel | grep 'Setup code'; a console run by hand shows it on its terminal.";

// Why the account cannot be made from these fields, empty when it can.
std::string CheckAccount(const std::string& name, const std::string& password) {
  if (name.empty()) return "Please choose a username.";
  return utils::CheckNewPassword(password);
}

// Why a client network cannot be used, empty when it can; its first usable
// address goes to first.
std::string CheckNetwork(const std::string& cidr, std::string& first) {
  if (std::string why = CheckClientNetwork(cidr); !why.empty()) return why;
  first = tools::IPsInCIDR(cidr)->front();
  return {};
}

// The setup page: the typed name, network and public name, and why the last
// attempt failed.
void ShowAgain(ResponseWriter& w, PageData& data, config::Config shown, const std::string& name,
               const std::string& why, int status) {
  data.Set("Config", ConfigData(shown));
  data.Set("Message", why);
  data.Set("Username", name);
  renderTemplate(w, "initialize", std::move(data), status);
}

// A new console's form: the public name prefilled with the public address,
// when the lookup gives one.
void ShowForm(ResponseWriter& w, PageData& data, config::Config shown) {
  if (shown.WgSelf.FQDN.empty()) shown.WgSelf.FQDN = tools::GetPublicIPRemembered();
  ShowAgain(w, data, shown, "", "", 200);
}

// Whether the request may set up: from this machine, or with the setup code,
// tried at the pace of the source's throttle. Answered here when it may not.
bool FromOwner(ResponseWriter& w, Request& r, PageData& data, const config::Config& shown, const std::string& name) {
  if (utils::IsLoopbackAddress(r.RemoteIP())) return true;
  auto attempt = utils::SetupCodeThrottleOfProcess().Reserve(r.RemoteIP(), std::chrono::steady_clock::now());
  if (!attempt) {
    auto seconds = std::chrono::ceil<std::chrono::seconds>(attempt.error().wait).count();
    w.header().Set("Retry-After", std::to_string(seconds));
    ShowAgain(w, data, shown, name,
              "Too many wrong setup codes from your address; try again in " + std::to_string(seconds) + " seconds.",
              429);
    return false;
  }
  if (!utils::SetupCodeOfProcess().Check(r.PostFormValue("setupcode"))) {
    lib::log::Print("setup: wrong setup code from " + r.RemoteIP());
    ShowAgain(w, data, shown, name, std::string(kWrongCode), 403);
    return false;
  }
  attempt->Succeeded();
  return true;
}

void InitializePost(ResponseWriter& w, Request& r, PageData& data, config::Config shown) {
  std::string name = lib::text::LowerASCII(r.PostFormValue("username"));
  if (!FromOwner(w, r, data, shown, name)) return;
  std::string password = r.PostFormValue("password");
  std::string cidr(lib::text::TrimSpace(r.PostFormValue("networkcidr")));
  std::string fqdn = OneLineField(r, "fqdn");
  shown.NetworkCIDR = cidr;
  shown.WgSelf.FQDN = fqdn;
  std::string address;
  std::string why = CheckAccount(name, password);
  if (why.empty()) why = CheckNetwork(cidr, address);
  if (why.empty() && !fqdn.empty()) why = CheckPublicName(fqdn);
  if (!why.empty()) return ShowAgain(w, data, shown, name, why, 400);
  auto hash = utils::HashPassword(password);
  std::expected<config::WgPeer, std::string> self = std::unexpected(hash ? "" : hash.error());
  if (hash) self = config::NewWgSelf();
  if (!self) {
    lib::log::Print(self.error());
    return ShowAgain(w, data, shown, name, "The account could not be made: " + self.error(), 500);
  }
  bool taken = false;
  tools::HostNetworks host = tools::GetHostNetworks(shown.WgInterface);
  std::string overlap;
  auto saved = config::UpdateConfig([&](config::Config& c) -> std::expected<void, std::string> {
    if ((taken = config::IsSetUp(c))) return std::unexpected(std::string(kAlreadySetUp));
    overlap = tools::ClientNetworkContradiction(cidr, host);
    if (!overlap.empty()) return std::unexpected(overlap);
    c.Username = name;
    c.Password = *hash;
    c.NetworkCIDR = cidr;
    c.WgSelf = *self;
    c.WgSelf.Name = "WG Server";
    c.WgSelf.Address = address;
    c.WgSelf.AllowedIPs = cidr;
    c.WgSelf.FQDN = fqdn;
    return {};
  });
  if (taken) return lib::http::Error(w, kAlreadySetUp, 409);
  if (!overlap.empty()) return ShowAgain(w, data, shown, name, overlap, 400);
  if (!saved) return lib::http::ServerError(w, saved.error());
  if (std::string err = tools::RefreshWGconf(); !err.empty()) lib::log::Print(err);
  // Autostart waited for the account; the tunnel now runs the new record.
  tools::TunnelAutostart();
  lib::http::Redirect(w, r, "/login", 303);
}

}  // namespace

void Initialize(ResponseWriter& w, Request& r) {
  utils::Auth auth = utils::GetAuth(r);
  auto c = config::GetConfig();
  if (!c) return lib::http::ServerError(w, c.error());
  PageData data{{"Auth", AuthData(auth)}, {"Config", ConfigData(*c)},
                {"NeedsCode", !utils::IsLoopbackAddress(r.RemoteIP())}};
  if (!auth.Username.empty()) return lib::http::Redirect(w, r, "/", 303);
  if (config::IsSetUp(*c)) return lib::http::Redirect(w, r, "/", 303);
  if (r.method == "GET") return ShowForm(w, data, *c);
  if (r.method == "POST") return InitializePost(w, r, data, *c);
  w.WriteHeader(200);
}

}  // namespace handlers
