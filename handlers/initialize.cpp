// First-run setup: the administrator account, the client network, the public
// name or address that devices will reach, and a fresh server identity, saved
// as one update once every field is known to be usable (a client network
// that overlaps one of the board's own networks is not); then, with autostart
// on, the tunnel starts from that record. On a host that already has a
// WireGuard tunnel under the interface name (a wg-quick file the console did
// not write, or a running interface), the page says so and offers to take it
// over (its key, address, port, peers and lines imported in the same update,
// what cannot be carried over named first) or to use another interface
// name; the existing one is never changed unless takeover was chosen. Only the owner can set up: a setup
// from anywhere but this machine must give the setup code from the log. The
// first setup to reach the file wins; every later one is refused.
#include <chrono>

#include "access/password.h"
#include "access/session.h"
#include "access/setup_code.h"
#include "config/config.h"
#include "config/identity.h"
#include "handlers/form_fields.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "handlers/setup_existing.h"
#include "handlers/public_address_fields.h"
#include "internal/host/probes.h"
#include "internal/host/public_address.h"
#include "internal/net/address_pool.h"
#include "internal/net/record_checks.h"
#include "internal/tunnel/owner.h"
#include "internal/tunnel/takeover.h"
#include "internal/wgconf/reference_file.h"
#include "lib/http/message.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace handlers {

namespace {

constexpr std::string_view kAlreadySetUp = "This console is already set up; log in instead.";
constexpr std::string_view kCheckTakeover =
    "Check what the takeover keeps and what it cannot carry over, then enter the password again and press "
    "Initialize.";
constexpr std::string_view kWrongCode =
    "The setup code is not right. The console writes the current one in its log: on the board, run "
    "journalctl -u tarnvel | grep 'Setup code'; a console run by hand shows it on its terminal.";

// Why the account cannot be made from these fields, empty when it can.
std::string CheckAccount(const std::string& name, const std::string& password) {
  if (name.empty()) return "Please choose a username.";
  auto usable = gate::CheckNewPassword(password);
  return usable ? std::string() : usable.error().reason;
}

// Why the client networks (the IPv6 one empty for none) cannot be used,
// empty when they can; the server's address goes to first: the first usable
// address, and its pair in the IPv6 network.
std::string CheckNetwork(const std::string& cidr, const std::string& cidr6, std::string& first) {
  if (std::string why = CheckClientNetwork(cidr); !why.empty()) return why;
  if (!cidr6.empty()) {
    if (std::string why = CheckClientNetwork6(cidr6); !why.empty()) return why;
    if (std::string why = CheckNetworkPair(cidr, cidr6); !why.empty()) return why;
  }
  first = net::FirstFreeAddress(cidr, {}).value_or("");
  if (!cidr6.empty()) first += ", " + net::PairedAddress(first, cidr, cidr6);
  return {};
}

// A new console's IPv6 client network: a fresh unique local one, offered
// beside the IPv4 one; none where the random source fails.
std::string OfferedNetwork6() {
  auto made = config::NewUniqueLocalNetwork();
  if (!made) lib::log::Print(made.error().reason);
  return made.value_or("");
}

// Whether the record, not set up yet, holds a server that was imported: a
// new file's server has a key but no address until setup gives it one.
bool HoldsImportedServer(const config::Config& c) {
  return !config::IsSetUp(c) && !c.WgSelf.PrivateKey.empty() && !c.WgSelf.Address.empty();
}

// The setup page: the typed name, network and public name, and why the last
// attempt failed.
void ShowAgain(ResponseWriter& w, PageData& data, config::Config shown, const std::string& name,
               const std::string& why, int status) {
  data.Set("Config", ConfigData(shown));
  data.Set("Message", why);
  data.Set("Username", name);
  data.Set("ImportedServer", HoldsImportedServer(shown));
  renderTemplate(w, "initialize", std::move(data), status);
}

// A new console's form: the public name prefilled with the public address,
// when the lookup gives one (the IPv4 one before a temporary IPv6 one).
// An existing tunnel's preview is for the owner only: this machine sees it
// at once, anyone else once the setup code is given.
void ShowForm(ResponseWriter& w, Request& r, PageData& data, config::Config shown) {
  if (shown.WgSelf.FQDN.empty()) shown.WgSelf.FQDN = host::GetPublicIPRemembered();
  SetPublicIPv6(data, shown);
  auto existing = tunnel::FindExistingTunnel(shown.WgInterface);
  bool details = lib::http::IsLoopbackAddress(r.RemoteIP());
  if (existing && details) TryTakeover(*existing, shown);
  if (existing && existing->parsed && existing->refused.empty()) shown.NetworkCIDR = existing->parsed->network;
  if (!HoldsImportedServer(shown) && shown.NetworkCIDR6.empty()) shown.NetworkCIDR6 = OfferedNetwork6();
  SetExisting(data, existing, {}, details);
  ShowAgain(w, data, shown, "", "", 200);
}

// Whether the request may set up: from this machine, or with the setup code,
// tried at the pace of the source's throttle. Answered here when it may not.
bool FromOwner(ResponseWriter& w, Request& r, PageData& data, const config::Config& shown, const std::string& name) {
  if (lib::http::IsLoopbackAddress(r.RemoteIP())) return true;
  auto attempt = gate::SetupCodeThrottleOfProcess().Reserve(r.RemoteIP(), std::chrono::steady_clock::now());
  if (!attempt) {
    int64_t seconds = lib::http::SetRetryAfter(w, attempt.error().wait);
    ShowAgain(w, data, shown, name,
              "Too many wrong setup codes from your address; try again in " + std::to_string(seconds) + " seconds.",
              429);
    return false;
  }
  if (!gate::SetupCodeOfProcess().Check(r.PostFormValue("setupcode"))) {
    lib::log::Print("setup: wrong setup code from " + r.RemoteIP());
    ShowAgain(w, data, shown, name, std::string(kWrongCode), 403);
    return false;
  }
  attempt->Succeeded();
  return true;
}

// The setup form's values, checked.
struct SetupFields {
  std::string name, hash, cidr, address, fqdn;
  std::string cidr6;  // the IPv6 client network; empty for none
  config::WgPeer self;  // a fresh server record
  ExistingChoice choice;
};

// The account and the server saved in one update: a fresh server record, or
// with takeover, the existing tunnel's imported into it; with another
// interface name, that name.
lib::Result<config::SharedConfig> SaveSetup(const SetupFields& f, bool otherName,
                                                     const wgconf::WgQuickFile* takeover,
                                                     const net::HostNetworks& host, bool& taken,
                                                     std::string& overlap) {
  return config::UpdateConfig([&](config::Config& c) -> lib::Result<void> {
    if ((taken = config::IsSetUp(c))) return lib::Fail(std::string(kAlreadySetUp));
    // A server imported before setup (`tarnvel import`) is kept: its clients
    // know its key; only the account and the public name come from the form.
    bool imported = HoldsImportedServer(c);
    std::string cidr = imported && !takeover ? c.NetworkCIDR : f.cidr;
    overlap = net::ClientNetworkContradiction(cidr, host);
    if (overlap.empty() && !imported) overlap = net::ClientNetworkContradiction(f.cidr6, host);
    if (!overlap.empty()) return lib::Fail(overlap);
    c.Username = f.name;
    c.Password = f.hash;
    if (!imported) {
      c.NetworkCIDR = f.cidr;
      c.NetworkCIDR6 = f.cidr6;
      c.WgSelf = f.self;
      c.WgSelf.Address = f.address;
    }
    // A new server lets its peers reach the home networks; a tunnel taken
    // over or imported keeps its clients' profiles as they are (custom).
    if (!imported && !takeover) c.WgSelf.Reach = "home";
    if (!imported || c.WgSelf.Name.empty()) c.WgSelf.Name = "WG Server";
    c.WgSelf.AllowedIPs = net::ClientNetworks(c.NetworkCIDR, c.NetworkCIDR6);
    c.WgSelf.FQDN = f.fqdn;
    if (otherName) c.WgInterface = f.choice.otherName;
    if (takeover) {
      if (auto added = tunnel::ImportTakeover(c, *takeover, host); !added) return lib::Fail(added.error());
    }
    return {};
  });
}

// The fields of the form checked (why not, when they cannot be used); a
// takeover's client network is the existing interface's.
std::string ReadSetup(Request& r, const std::optional<tunnel::ExistingTunnel>& existing,
                      const wgconf::WgQuickFile* takeover, const config::Config& shown, SetupFields& f) {
  bool imported = HoldsImportedServer(shown);
  f.cidr = takeover                 ? takeover->network
           : imported ? shown.NetworkCIDR
                      : std::string(lib::text::TrimSpace(r.PostFormValue("networkcidr")));
  // A takeover keeps the existing tunnel's one network, an imported server its own.
  f.cidr6 = takeover ? std::string() : imported ? shown.NetworkCIDR6 : OneLineField(r, "networkcidr6");
  f.fqdn = PublicNameField(r, "fqdn");
  std::string why = CheckAccount(f.name, r.PostFormValue("password"));
  if (why.empty()) why = CheckChoice(existing, f.choice);
  if (why.empty()) why = CheckNetwork(f.cidr, f.cidr6, f.address);
  if (why.empty() && !f.fqdn.empty()) why = CheckPublicName(f.fqdn);
  return why;
}

// After the save: a takeover runs the existing tunnel from the record; else
// the reference file is written and autostart, which waited for the account,
// starts the new record.
void AfterSetup(const std::string& iface, const wgconf::WgQuickFile* takeover) {
  if (takeover) {
    lib::log::Printf("Set up by taking over {}: the server and {} peers imported", iface, takeover->peers.size());
    return tunnel::TakeOver(iface);
  }
  if (auto written = wgconf::RefreshWGconf(); !written) lib::log::Print(written.error().reason);
  tunnel::TunnelAutostart();
}

void InitializePost(ResponseWriter& w, Request& r, PageData& data, config::Config shown) {
  SetupFields f;
  f.name = lib::text::LowerASCII(r.PostFormValue("username"));
  f.choice = ReadExistingChoice(r);
  auto existing = tunnel::FindExistingTunnel(shown.WgInterface);
  SetExisting(data, existing, f.choice, false);
  if (!FromOwner(w, r, data, shown, f.name)) return;
  if (existing) TryTakeover(*existing, shown);
  SetExisting(data, existing, f.choice, true);
  const wgconf::WgQuickFile* takeover =
      existing && f.choice.existing == "takeover" && existing->parsed ? &*existing->parsed : nullptr;
  std::string why = ReadSetup(r, existing, takeover, shown, f);
  shown.NetworkCIDR = f.cidr;
  shown.NetworkCIDR6 = f.cidr6;
  shown.WgSelf.FQDN = f.fqdn;
  if (!why.empty()) return ShowAgain(w, data, shown, f.name, why, 400);
  // A takeover is confirmed only on a page that showed the tunnel as it is now.
  if (takeover && !TakeoverSeen(*existing, f.choice)) {
    data.Set("MessageIsNote", true);
    return ShowAgain(w, data, shown, f.name, std::string(kCheckTakeover), 200);
  }
  auto hash = gate::HashPassword(r.PostFormValue("password"));
  lib::Result<config::WgPeer> self = hash ? config::NewWgSelf() : lib::Fail(hash.error());
  if (!self) {
    lib::log::Print(self.error().reason);
    return ShowAgain(w, data, shown, f.name, "The account could not be made: " + self.error().reason, 500);
  }
  f.hash = *hash;
  f.self = *self;
  bool taken = false;
  bool otherName = existing && !takeover;
  // The board's networks, less those of the interface the tunnel will run on.
  net::HostNetworks host = host::GetHostNetworks(otherName ? f.choice.otherName : shown.WgInterface);
  std::string overlap;
  auto saved = SaveSetup(f, otherName, takeover, host, taken, overlap);
  if (taken) return lib::http::Error(w, kAlreadySetUp, 409);
  if (!overlap.empty()) return ShowAgain(w, data, shown, f.name, overlap, 400);
  if (!saved && takeover) return ShowAgain(w, data, shown, f.name, "Nothing was set up: " + saved.error().reason, 409);
  if (!saved) return lib::http::ServerError(w, saved.error().reason);
  AfterSetup(shown.WgInterface, takeover);
  lib::http::Redirect(w, r, "/login", 303);
}

}  // namespace

void Initialize(ResponseWriter& w, Request& r) {
  gate::Auth auth = gate::GetAuth(r);
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  config::SharedConfig c = *read;
  PageData data{{"Auth", AuthData(auth)}, {"Config", ConfigData(*c)},
                {"NeedsCode", !lib::http::IsLoopbackAddress(r.RemoteIP())}};
  if (!auth.Username.empty()) return lib::http::Redirect(w, r, "/", 303);
  if (config::IsSetUp(*c)) return lib::http::Redirect(w, r, "/", 303);
  if (r.method == "GET") return ShowForm(w, r, data, *c);
  if (r.method == "POST") return InitializePost(w, r, data, *c);
  w.WriteHeader(200);
}

}  // namespace handlers
