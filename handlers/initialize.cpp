// First-run setup: the administrator account, the client network and a fresh
// server identity, saved once the network is known to be usable.
#include "config/config.h"
#include "config/identity.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/tools/iptools.h"
#include "internal/tools/runner.h"
#include "lib/log/log.h"
#include "utils/password.h"
#include "utils/session.h"

namespace handlers {

namespace {

// Why a client network cannot be used, empty when it can; its first usable
// address goes to first.
std::string CheckNetwork(const std::string& cidr, std::string& first) {
  auto pool = tools::IPsInCIDR(cidr);
  if (!pool) return "The client network is not a network in CIDR notation (such as 10.6.0.0/24).";
  if (pool->empty()) return "The client network has no address for clients; choose a larger one.";
  first = pool->front();
  return {};
}

void InitializePost(ResponseWriter& w, Request& r, PageData& data) {
  std::string name = LowerCase(r.FormValue("username"));
  std::string cidr(tools::TrimSpace(r.FormValue("networkcidr")));
  std::string address;
  if (std::string why = CheckNetwork(cidr, address); !why.empty()) {
    config::Config shown = config::GetConfig();
    shown.NetworkCIDR = cidr;
    data.Set("Config", ConfigData(shown));
    data.Set("Message", why);
    data.Set("Username", name);
    return renderTemplate(w, "initialize", std::move(data));
  }
  auto hash = utils::HashPassword(r.FormValue("password"));
  if (!hash) return lib::log::Print(hash.error());
  auto self = config::NewWgSelf();
  if (!self) return lib::log::Print(self.error());
  config::Config c = config::GetConfig();
  c.Username = name;
  c.Password = *hash;
  c.NetworkCIDR = cidr;
  c.WgSelf = *self;
  c.WgSelf.Name = "WG Server";
  c.WgSelf.Address = address;
  c.WgSelf.AllowedIPs = cidr;
  (void)c.Save();
  lib::http::Redirect(w, r, "/login", 303);
}

}  // namespace

void Initialize(ResponseWriter& w, Request& r) {
  utils::Auth auth = utils::GetAuth(r);
  config::Config c = config::GetConfig();
  PageData data{{"Auth", AuthData(auth)}, {"Config", ConfigData(c)}};
  if (!auth.Username.empty()) return lib::http::Redirect(w, r, "/", 303);
  if (!c.Username.empty() && !c.Password.empty()) return lib::http::Redirect(w, r, "/", 303);
  if (r.method == "GET") return renderTemplate(w, "initialize", std::move(data));
  if (r.method == "POST") return InitializePost(w, r, data);
  w.WriteHeader(200);
}

}  // namespace handlers
