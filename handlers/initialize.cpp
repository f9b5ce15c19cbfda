// First-run setup: the administrator account, the client network and a fresh
// server identity, saved as one update once every field is known to be usable.
// The first setup to reach the file wins; every later one is refused.
#include "config/config.h"
#include "config/identity.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/tools/iptools.h"
#include "lib/log/log.h"
#include "lib/text/text.h"
#include "utils/answers.h"
#include "utils/password.h"
#include "utils/session.h"

namespace handlers {

namespace {

constexpr size_t kMaxPasswordBytes = 72;  // bcrypt reads no further
constexpr std::string_view kAlreadySetUp = "This console is already set up; log in instead.";

bool SetUp(const config::Config& c) { return !c.Username.empty() && !c.Password.empty(); }

// Why the account cannot be made from these fields, empty when it can.
std::string CheckAccount(const std::string& name, const std::string& password) {
  if (name.empty()) return "Please choose a username.";
  if (password.empty()) return "Please choose a password.";
  if (password.find('\0') != std::string::npos) return "The password cannot hold a NUL character.";
  if (password.size() > kMaxPasswordBytes) {
    return "The password is longer than 72 bytes; only the first 72 would count. Choose a shorter one.";
  }
  return {};
}

// Why a client network cannot be used, empty when it can; its first usable
// address goes to first.
std::string CheckNetwork(const std::string& cidr, std::string& first) {
  auto pool = tools::IPsInCIDR(cidr);
  if (!pool) return "The client network is not a network in CIDR notation (such as 10.6.0.0/24).";
  if (cidr.ends_with("/0")) {
    return "The client network cannot cover every address; choose a private network such as 10.6.0.0/24.";
  }
  if (pool->empty()) return "The client network has no address for clients; choose a larger one.";
  first = pool->front();
  return {};
}

// The setup page again, with the typed name and network and why it failed.
void ShowAgain(ResponseWriter& w, PageData& data, config::Config shown, const std::string& name,
               const std::string& why, int status) {
  data.Set("Config", ConfigData(shown));
  data.Set("Message", why);
  data.Set("Username", name);
  renderTemplate(w, "initialize", std::move(data), status);
}

void InitializePost(ResponseWriter& w, Request& r, PageData& data, config::Config shown) {
  std::string name = lib::text::LowerASCII(r.PostFormValue("username"));
  std::string password = r.PostFormValue("password");
  std::string cidr(lib::text::TrimSpace(r.PostFormValue("networkcidr")));
  shown.NetworkCIDR = cidr;
  std::string address;
  std::string why = CheckAccount(name, password);
  if (why.empty()) why = CheckNetwork(cidr, address);
  if (!why.empty()) return ShowAgain(w, data, shown, name, why, 400);
  auto hash = utils::HashPassword(password);
  std::expected<config::WgPeer, std::string> self = std::unexpected(hash ? "" : hash.error());
  if (hash) self = config::NewWgSelf();
  if (!self) {
    lib::log::Print(self.error());
    return ShowAgain(w, data, shown, name, "The account could not be made: " + self.error(), 500);
  }
  bool taken = false;
  auto saved = config::UpdateConfig([&](config::Config& c) -> std::expected<void, std::string> {
    if ((taken = SetUp(c))) return std::unexpected(std::string(kAlreadySetUp));
    c.Username = name;
    c.Password = *hash;
    c.NetworkCIDR = cidr;
    c.WgSelf = *self;
    c.WgSelf.Name = "WG Server";
    c.WgSelf.Address = address;
    c.WgSelf.AllowedIPs = cidr;
    return {};
  });
  if (taken) return lib::http::Error(w, kAlreadySetUp, 409);
  if (!saved) return utils::ServerError(w, saved.error());
  lib::http::Redirect(w, r, "/login", 303);
}

}  // namespace

void Initialize(ResponseWriter& w, Request& r) {
  utils::Auth auth = utils::GetAuth(r);
  auto c = config::GetConfig();
  if (!c) return utils::ServerError(w, c.error());
  PageData data{{"Auth", AuthData(auth)}, {"Config", ConfigData(*c)}};
  if (!auth.Username.empty()) return lib::http::Redirect(w, r, "/", 303);
  if (SetUp(*c)) return lib::http::Redirect(w, r, "/", 303);
  if (r.method == "GET") return renderTemplate(w, "initialize", std::move(data));
  if (r.method == "POST") return InitializePost(w, r, data, *c);
  w.WriteHeader(200);
}

}  // namespace handlers
