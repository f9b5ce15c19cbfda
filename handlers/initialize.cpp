// First-run setup: the administrator account, the client network, the public
// name or address that devices will reach, and a fresh server identity, saved
// as one update once every field is known to be usable; then, with autostart
// on, the tunnel starts from that record. On a host that already has a
// WireGuard tunnel under the interface name (a wg-quick file the console did
// not write, or a running interface), the page says so and offers to take it
// over (its key, address, port, peers and lines imported in the same update,
// what cannot be carried over named first) or to use another interface
// name; the existing one is never changed unless takeover was chosen. Only the owner can set up: a setup
// from anywhere but this machine must give the setup code from the log. The
// first setup to reach the file wins; every later one is refused.
#include "config/config.h"
#include "config/identity.h"
#include "handlers/form_fields.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/tools/gen_wgconfig.h"
#include "internal/tools/iptools.h"
#include "internal/tools/public_ip_memo.h"
#include "internal/tools/tunnel.h"
#include "internal/tools/wg_takeover.h"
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

// What the page shows of an existing tunnel: what it is, and what a takeover
// would import, with what cannot be carried over.
lib::tmpl::Value ExistingData(const tools::ExistingTunnel& t) {
  lib::tmpl::Record out{{"Iface", t.iface}, {"File", t.file}, {"Running", t.running},
                        {"CanTakeOver", t.parsed.has_value()}, {"Why", t.parsed ? "" : t.parsed.error()}};
  if (!t.parsed) return out;
  const tools::WgQuickFile& f = *t.parsed;
  lib::tmpl::List peers, notes;
  int number = 0;
  for (const tools::ImportedPeer& p : f.peers) {
    ++number;
    peers.push_back(lib::tmpl::Record{{"Name", p.peer.Name.empty() ? "Peer " + std::to_string(number) : p.peer.Name},
                                      {"Address", p.peer.Address},
                                      {"AllowedIPs", p.peer.AllowedIPs}});
  }
  for (const std::string& n : f.notes) notes.push_back(n);
  out.Set("Network", f.network);
  out.Set("Address", f.server.Address);
  out.Set("ListenPort", config::PortInUse(f.server));
  out.Set("PublicKey", f.server.PublicKey);
  out.Set("PostUp", tools::WithInterface(f.server.PostUp, t.iface));
  out.Set("PreDown", tools::WithInterface(f.server.PreDown, t.iface));
  out.Set("Peers", std::move(peers));
  out.Set("Notes", std::move(notes));
  return out;
}

// How the form meets an existing tunnel: the choice (takeover, the obvious
// one when it can be done, or another interface name) and that name.
struct Choice {
  std::string existing;  // "takeover" or "other"
  std::string otherName;
};

void SetExisting(PageData& data, const std::optional<tools::ExistingTunnel>& t, const Choice& choice) {
  if (!t) return;
  data.Set("Existing", ExistingData(*t));
  data.Set("Choice", choice.existing.empty() ? (t->parsed ? "takeover" : "other") : choice.existing);
  data.Set("OtherName", choice.otherName.empty() ? tools::FreeInterfaceName() : choice.otherName);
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
  auto existing = tools::FindExistingTunnel(shown.WgInterface);
  if (existing && existing->parsed) shown.NetworkCIDR = existing->parsed->network;
  SetExisting(data, existing, {});
  ShowAgain(w, data, shown, "", "", 200);
}

// Why the form's answer to an existing tunnel cannot be used, empty when it
// can: a takeover of one that can be read, or another name that is free.
std::string CheckChoice(const std::optional<tools::ExistingTunnel>& t, const Choice& choice) {
  if (!t) return {};
  std::string what = t->file.empty() ? "a running interface " + t->iface : t->iface + " (" + t->file + ")";
  if (choice.existing == "takeover") {
    if (!t->parsed) return "The existing tunnel " + t->iface + " cannot be taken over: " + t->parsed.error();
    return {};
  }
  if (choice.existing != "other") return "This host already has " + what + ": choose whether to take it over or to use another interface name.";
  if (std::string why = CheckInterfaceName(choice.otherName); !why.empty()) return why;
  if (choice.otherName == t->iface) return "Choose an interface name other than " + t->iface + ".";
  if (tools::FindExistingTunnel(choice.otherName)) {
    return "This host has a WireGuard tunnel " + choice.otherName + " too: choose another interface name.";
  }
  return {};
}

// Whether the request may set up: from this machine, or with the setup code.
bool FromOwner(Request& r) {
  return utils::IsLoopbackAddress(r.RemoteIP()) || utils::SetupCodeOfProcess().Check(r.PostFormValue("setupcode"));
}

void InitializePost(ResponseWriter& w, Request& r, PageData& data, config::Config shown) {
  std::string name = lib::text::LowerASCII(r.PostFormValue("username"));
  if (!FromOwner(r)) return ShowAgain(w, data, shown, name, std::string(kWrongCode), 403);
  std::string password = r.PostFormValue("password");
  auto existing = tools::FindExistingTunnel(shown.WgInterface);
  Choice choice{OneLineField(r, "existing"), OneLineField(r, "wginterface")};
  SetExisting(data, existing, choice);
  const tools::WgQuickFile* takeover =
      existing && choice.existing == "takeover" && existing->parsed ? &*existing->parsed : nullptr;
  std::string cidr(lib::text::TrimSpace(r.PostFormValue("networkcidr")));
  std::string fqdn = OneLineField(r, "fqdn");
  shown.NetworkCIDR = cidr;
  shown.WgSelf.FQDN = fqdn;
  std::string address;
  std::string why = CheckAccount(name, password);
  if (why.empty()) why = CheckChoice(existing, choice);
  // A takeover's client network is the existing interface's.
  if (takeover) cidr = shown.NetworkCIDR = takeover->network;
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
  auto saved = config::UpdateConfig([&](config::Config& c) -> std::expected<void, std::string> {
    if ((taken = config::IsSetUp(c))) return std::unexpected(std::string(kAlreadySetUp));
    c.Username = name;
    c.Password = *hash;
    c.NetworkCIDR = cidr;
    c.WgSelf = *self;
    c.WgSelf.Name = "WG Server";
    c.WgSelf.Address = address;
    c.WgSelf.AllowedIPs = cidr;
    c.WgSelf.FQDN = fqdn;
    if (existing && !takeover) c.WgInterface = choice.otherName;
    if (takeover) {
      if (auto added = tools::ImportWgQuick(c, *takeover); !added) return std::unexpected(added.error());
      c.WgSelf.AllowedIPs = c.NetworkCIDR;
    }
    return {};
  });
  if (taken) return lib::http::Error(w, kAlreadySetUp, 409);
  if (!saved && takeover) return ShowAgain(w, data, shown, name, "Nothing was set up: " + saved.error(), 409);
  if (!saved) return lib::http::ServerError(w, saved.error());
  if (takeover) {
    lib::log::Printf("Set up by taking over {}: the server and {} peers imported", shown.WgInterface,
                     takeover->peers.size());
    tools::TakeOver(shown.WgInterface);
    return lib::http::Redirect(w, r, "/login", 303);
  }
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
