// A console already set up that finds, under its stored interface name, a
// WireGuard tunnel it did not make: the dashboard offers to take it over, the
// takeover page previews it as setup does and imports it (the tunnel's server
// over the console's, its peers beside the console's) only when confirmed on
// the tunnel as it is now and free of clashes; and the server page's
// interface name, the other way on: saved, applied by a restart that moves
// the tunnel and its mark, refused when another tool's tunnel has the name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lib/text/text.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/peer_record.h"
#include "tests/support/wg_keys.h"

namespace {

using namespace testing_host::keys;
using testhttp::Calls;
using testhttp::Console;
using testhttp::ElementText;

// A set-up console (10.6.0.0/24, server 10.6.0.1) with one peer of its own.
config::Config Stored(const std::string& peerKey = kKey4, const std::string& peerAddress = "10.6.0.2") {
  std::string err;
  config::Config c = config::Decode(testhttp::SetUpConfig("admin", "pw"), &err);
  c.WgSelf.AllowedIPs = c.NetworkCIDR;
  c.WgSelf.Name = "home";
  c.WgSelf.FQDN = "vpn.example.net";
  c.WgPeers = {testing_host::Client({.id = "cdfr535qmd2mdmketj2g", .name = "own phone", .address = peerAddress,
                                     .publicKey = peerKey})};
  c.WgPeersNull = false;
  return c;
}

// The host's own wg-quick file: NAT lines, a phone and a laptop.
std::string WgQuickFile() {
  return std::string("[Interface]\nAddress = 10.8.0.1/24\nListenPort = 51999\nPrivateKey = ") + kServerPrivateKey +
         "\nPostUp = iptables -A FORWARD -i %i -j ACCEPT; iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE\n"
         "PostDown = iptables -D FORWARD -i %i -j ACCEPT; iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE\n"
         "\n[Peer]\n# Phone\nPublicKey = " + kKey1 + "\nAllowedIPs = 10.8.0.2/32\n"
         "\n[Peer]\n# Laptop\nPublicKey = " + kKey2 + "\nAllowedIPs = 10.8.0.3/32\n";
}

struct SetConsole {
  explicit SetConsole(const config::Config& stored = Stored()) : c(config::Encode(stored)) {
    testhttp::FakeHost(c);
    testhttp::FakeTool(c, "iptables", "");
    cookie = c.LoginCookie("admin", "pw");
    testhttp::ClearCalls(c);
  }
  testhttp::Response Get(const std::string& target) const { return c.Get(target, cookie); }
  testhttp::Response Post(const std::string& target, const std::string& form) const {
    return c.Post(target, form, cookie);
  }
  // The confirmation of the takeover page as it shows the tunnel now.
  testhttp::Response Confirm() const { return Post("/server/takeover", "action=takeover&takeoverof=" + Seen()); }
  std::string Seen() const {
    std::string page = Get("/server/takeover").body;
    constexpr std::string_view kField = "name=\"takeoverof\" value=\"";
    size_t at = page.find(kField);
    if (at == std::string::npos) return {};
    at += kField.size();
    return page.substr(at, page.find('"', at) - at);
  }
  std::string Mark() const { return testhttp::ReadFile(c.Dir() / "tarnvel.tunnel"); }
  Console c;
  std::string cookie;
};

size_t IndexOf(const std::vector<std::string>& calls, const std::string& prefix) {
  size_t i = 0;
  while (i < calls.size() && !calls[i].starts_with(prefix)) ++i;
  return i;
}

bool Has(const std::vector<std::string>& calls, const std::string& prefix) {
  return IndexOf(calls, prefix) < calls.size();
}

// wg0 made by hand beside the console, as a host's own tunnel: key, port,
// address and a peer, with no wg-quick file.
bool MakeForeignWg0(const SetConsole& s) {
  std::string key = (s.c.Dir() / "hand.key").string();
  testing_support::WriteFile(key, kServerPrivateKey, 0600);
  std::string bin = (s.c.Dir() / "bin").string();
  bool ok = s.c.InConsoleMounts("export PATH='" + bin + "':$PATH; ip link add dev wg0 type wireguard && "
                                "wg set wg0 private-key '" + key + "' listen-port 51888 peer " + kKey1 +
                                " allowed-ips 10.9.0.2/32 && ip address add 10.9.0.1/24 dev wg0 && "
                                "ip link set wg0 up");
  testhttp::ClearCalls(s.c);
  return ok;
}

TEST(ServerTakeover, TheDashboardOffersItAndTheRunningTunnelIsAdoptedWithTheConsolesPeers) {
  SetConsole s;
  ASSERT_TRUE(MakeForeignWg0(s));
  std::string dashboard = s.Get("/network").body;
  EXPECT_EQ(ElementText(dashboard, "tunnel-state"), "Running, not this console's");
  std::string why = ElementText(dashboard, "not-owned");
  EXPECT_NE(why.find("take it over (Take over, on the dashboard); or choose another interface name on the server "
                     "page."),
            std::string::npos)
      << why;
  EXPECT_NE(dashboard.find("href=\"/server/takeover\" id=\"take-over\""), std::string::npos) << dashboard;

  std::string page = s.Get("/server/takeover").body;
  EXPECT_NE(page.find("a running interface with no wg-quick file"), std::string::npos) << page;
  std::string preview = page.substr(page.find("id=\"takeover-preview\""));
  preview = preview.substr(0, preview.find("</table>"));
  for (const char* shown : {"10.9.0.0/24", "10.9.0.1", "51888", "Peer 1 10.9.0.2/32"}) {
    EXPECT_NE(preview.find(shown), std::string::npos) << shown << "\n" << preview;
  }
  EXPECT_NE(ElementText(page, "takeover-stored").find("The console's own peers (1) are kept beside them"),
            std::string::npos);
  // Looking only reads: the public address for the dashboard, the device for the preview.
  for (const std::string& call : Calls(s.c)) {
    EXPECT_TRUE(call.starts_with("curl ") || call == "wg showconf wg0" || call == "ip -o address show dev wg0")
        << call;
  }

  auto r = s.Confirm();
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("Location"), "/network");
  config::Config cfg = s.c.ConfigRecord();
  EXPECT_EQ(cfg.WgInterface, "wg0");
  EXPECT_EQ(cfg.WgSelf.PrivateKey, kServerPrivateKey);
  EXPECT_EQ(cfg.WgSelf.PublicKey, kServerPublicKey);
  EXPECT_EQ(cfg.WgSelf.ListenPort, "51888");
  EXPECT_EQ(cfg.WgSelf.Address, "10.9.0.1");
  EXPECT_EQ(cfg.NetworkCIDR, "10.9.0.0/24");
  EXPECT_EQ(cfg.WgSelf.AllowedIPs, "10.9.0.0/24");  // it followed the client network
  EXPECT_EQ(cfg.WgSelf.Name, "home");
  EXPECT_EQ(cfg.WgSelf.FQDN, "vpn.example.net");
  ASSERT_EQ(cfg.WgPeers.size(), 2u);
  EXPECT_EQ(cfg.WgPeers[0].Name, "own phone");
  EXPECT_EQ(cfg.WgPeers[1].PublicKey, kKey1);
  EXPECT_EQ(cfg.WgPeers[1].Address, "10.9.0.2");
  // Adopted in place: the console's own peer goes on the running device beside the tunnel's.
  std::vector<std::string> calls = Calls(s.c);
  EXPECT_FALSE(Has(calls, "ip link add")) << testing::PrintToString(calls);
  EXPECT_TRUE(Has(calls, std::string("  PublicKey = ") + kKey4)) << testing::PrintToString(calls);
  EXPECT_EQ(s.Mark().substr(0, 4), "wg0\n");
  EXPECT_NE(s.c.Log().find("Taking over wg0 on the server page: its server settings replace the console's, its 1 "
                           "peers added beside the 1 stored"),
            std::string::npos)
      << s.c.Log();
  std::string after = s.Get("/network").body;
  EXPECT_EQ(ElementText(after, "tunnel-state"), "Running");
  EXPECT_EQ(after.find("id=\"take-over\""), std::string::npos);
  EXPECT_NE(ElementText(s.Get("/server/takeover").body, "nothing-to-take").find("There is no tunnel wg0"),
            std::string::npos);
}

// A wg-quick file with its unit enabled: the unit is disabled before the
// tunnel starts from the record, the file kept aside, its lines carried over.
TEST(ServerTakeover, AWgQuickFileIsImportedAndItsUnitDisabled) {
  SetConsole s;
  ASSERT_TRUE(s.c.PutEtcFile("wireguard/wg0.conf", WgQuickFile()));
  testhttp::FakeSystemctl(s.c, "wg0", true, false);
  auto r = s.Confirm();
  ASSERT_EQ(r.status, 303) << r.body;
  config::Config cfg = s.c.ConfigRecord();
  EXPECT_EQ(cfg.WgSelf.ListenPort, "51999");
  EXPECT_EQ(cfg.WgSelf.PostUp, "iptables -A FORWARD -i wg0 -j ACCEPT\niptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE");
  ASSERT_EQ(cfg.WgPeers.size(), 3u);
  EXPECT_EQ(cfg.WgPeers[1].Name, "Phone");
  EXPECT_EQ(cfg.WgPeers[2].Name, "Laptop");
  std::vector<std::string> calls = Calls(s.c);
  size_t disable = IndexOf(calls, "systemctl disable --now wg-quick@wg0");
  ASSERT_LT(disable, calls.size()) << s.c.Log();
  EXPECT_LT(disable, IndexOf(calls, "ip link add dev wg0 type wireguard"));
  EXPECT_TRUE(Has(calls, "iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE"));
  EXPECT_EQ(testhttp::ReadFile(s.c.EtcFile("wireguard/wg0.conf.before-tarnvel")), WgQuickFile());
  EXPECT_EQ(testhttp::ReadFile(s.c.EtcFile("wireguard/wg0.conf")).rfind("# This config is automatically", 0), 0u);
  EXPECT_EQ(s.Mark().substr(0, 4), "wg0\n");
}

// A confirmation from a page that showed the tunnel otherwise, or none, or
// another action, takes nothing over; the fresh preview is shown.
TEST(ServerTakeover, AStalePreviewIsRefusedAndChangesNothing) {
  SetConsole s;
  ASSERT_TRUE(s.c.PutEtcFile("wireguard/wg0.conf", WgQuickFile()));
  testhttp::FakeSystemctl(s.c, "wg0", true, false);
  std::string seen = s.Seen();
  ASSERT_EQ(seen.size(), 32u);
  std::string changed = WgQuickFile() + "\n# Tablet\n[Peer]\nPublicKey = " + kKey3 + "\nAllowedIPs = 10.8.0.4/32\n";
  ASSERT_TRUE(s.c.PutEtcFile("wireguard/wg0.conf", changed));
  std::string before = s.c.ConfigText();
  for (const std::string& form : {"action=takeover&takeoverof=" + seen, std::string("action=takeover")}) {
    SCOPED_TRACE(form);
    auto r = s.Post("/server/takeover", form);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(ElementText(r.body, "message"),
              "Nothing was taken over: the tunnel has changed since the page showed it. Check what the takeover "
              "keeps now, then press Take over again.");
    EXPECT_NE(r.body.find("Tablet 10.8.0.4/32"), std::string::npos);
  }
  EXPECT_EQ(s.Post("/server/takeover", "takeoverof=" + s.Seen()).status, 303);  // no action: nothing done
  EXPECT_EQ(s.c.ConfigText(), before);
  EXPECT_EQ(testhttp::ReadFile(s.c.EtcFile("wireguard/wg0.conf")), changed);
  for (const std::string& call : Calls(s.c)) {
    EXPECT_FALSE(call.starts_with("systemctl disable") || call.starts_with("ip link add")) << call;
  }
  EXPECT_FALSE(std::filesystem::exists(s.c.Dir() / "tarnvel.tunnel"));
}

// The tunnel's peers are added beside the console's only when no key or
// address is used twice: else nothing is saved or run, and the page says why.
TEST(ServerTakeover, AClashWithAStoredPeerIsRefusedWithNothingSaved) {
  const struct {
    std::string key, address, why;
  } cases[] = {
      {kKey1, "10.6.0.2", "line 8: the public key is already used by a stored peer"},
      {kKey4, "10.8.0.3", "line 13: the address 10.8.0.3 is already used by a stored peer"},
      {kKey4, "10.8.0.1", "the imported server clashes with the stored records: 10.8.0.1 is already used by peer own "
                          "phone."},
      {kServerPublicKey, "10.6.0.2", "the imported server clashes with the stored records: This public key is "
                                     "already used by peer own phone: the server needs a key of its own."},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.key + " " + t.address);
    SetConsole s(Stored(t.key, t.address));
    ASSERT_TRUE(s.c.PutEtcFile("wireguard/wg0.conf", WgQuickFile()));
    testhttp::FakeSystemctl(s.c, "wg0", true, false);
    std::string before = s.c.ConfigText();
    // The preview already says why, and offers no Take over.
    std::string page = s.Get("/server/takeover").body;
    std::string why = t.why.ends_with('.') ? t.why.substr(0, t.why.size() - 1) : t.why;
    EXPECT_NE(ElementText(page, "takeover-why").find(why), std::string::npos) << page;
    EXPECT_EQ(page.find("id=\"takeover-form\""), std::string::npos);
    auto r = s.Post("/server/takeover", "action=takeover&takeoverof=x");
    EXPECT_EQ(r.status, 409) << r.body;
    std::string message = ElementText(r.body, "message");
    EXPECT_TRUE(message.starts_with("Nothing was taken over: ")) << message;
    EXPECT_NE(message.find(t.why), std::string::npos) << message;
    EXPECT_EQ(s.c.ConfigText(), before);
    EXPECT_EQ(testhttp::ReadFile(s.c.EtcFile("wireguard/wg0.conf")), WgQuickFile());
    for (const std::string& call : Calls(s.c)) {
      EXPECT_FALSE(call.starts_with("systemctl disable") || call.starts_with("ip link add")) << call;
    }
  }
}

// Only the administrator's session reaches the page, and a post from a page
// of another site is refused before it runs.
TEST(ServerTakeover, ThePageIsBehindTheSessionAndRefusesOtherSites) {
  SetConsole s;
  ASSERT_TRUE(s.c.PutEtcFile("wireguard/wg0.conf", WgQuickFile()));
  std::string form = "action=takeover&takeoverof=" + s.Seen();
  std::string before = s.c.ConfigText();
  auto anonymous = s.c.Get("/server/takeover");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.Header("Location"), "/login");
  EXPECT_EQ(s.c.Post("/server/takeover", form).status, 303);
  auto crossSite = s.c.Do(testhttp::Call{"POST", "/server/takeover", s.cookie, form,
                                         {{"Origin", "http://evil.example"}}, ""});
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_EQ(s.c.ConfigText(), before);
  EXPECT_EQ(testhttp::ReadFile(s.c.EtcFile("wireguard/wg0.conf")), WgQuickFile());
}

// The server form as the page posts it, from the stored record, with the
// interface name given.
std::string ServerForm(const config::Config& c, const std::string& iface) {
  const std::pair<const char*, std::string> fields[] = {
      {"name", c.WgSelf.Name},         {"wginterface", iface},
      {"networkcidr", c.NetworkCIDR},  {"fqdn", c.WgSelf.FQDN},
      {"address", c.WgSelf.Address},   {"listenport", c.WgSelf.ListenPort},
      {"allowedips", c.WgSelf.AllowedIPs}, {"privatekey", c.WgSelf.PrivateKey},
      {"publickey", c.WgSelf.PublicKey}, {"action", "save"}};
  std::string body;
  for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + std::string(k) + "=" + lib::text::QueryEscape(v);
  return body;
}

// A new name while the tunnel runs is saved and shown as needing a restart;
// the restart (or a start) stops the old interface, starts the new one, and
// the mark follows.
TEST(ServerInterface, ANewNameIsSavedAndTheRestartMovesTheTunnelAndItsMark) {
  for (const std::string action : {"restart", "start"}) {
    SCOPED_TRACE(action);
    SetConsole s;
    std::string page = s.Get("/server").body;
    ASSERT_NE(page.find("<label for=\"wginterface\" class=\"col-md-3 col-form-label\">Interface"), std::string::npos);
    ASSERT_NE(page.find("name=\"wginterface\" required spellcheck=\"false\" placeholder=\"wg0\" value=\"wg0\""),
              std::string::npos);
    ASSERT_EQ(s.Post("/network", "action=start").status, 303);
    ASSERT_TRUE(testhttp::TestNetworkIp({"link", "show", "dev", "wg0"}));
    auto saved = s.Post("/server", ServerForm(s.c.ConfigRecord(), "wg5"));
    ASSERT_EQ(saved.status, 303) << saved.body;
    EXPECT_EQ(s.c.ConfigRecord().WgInterface, "wg5");
    EXPECT_TRUE(testhttp::TestNetworkIp({"link", "show", "dev", "wg0"}));  // nothing applied yet
    std::string dashboard = s.Get("/network").body;
    EXPECT_EQ(ElementText(dashboard, "tunnel-state"), "Running");
    EXPECT_NE(dashboard.find("id=\"restart-needed\""), std::string::npos) << dashboard;
    testhttp::ClearCalls(s.c);
    ASSERT_EQ(s.Post("/network", "action=" + action).status, 303);
    std::vector<std::string> calls = Calls(s.c);
    size_t removed = IndexOf(calls, "ip link delete dev wg0");
    ASSERT_LT(removed, calls.size()) << s.c.Log();
    EXPECT_LT(removed, IndexOf(calls, "ip link add dev wg5 type wireguard"));
    EXPECT_FALSE(testhttp::TestNetworkIp({"link", "show", "dev", "wg0"}));
    EXPECT_TRUE(testhttp::TestNetworkIp({"link", "show", "dev", "wg5"}));
    EXPECT_EQ(s.Mark().substr(0, 4), "wg5\n");
    dashboard = s.Get("/network").body;
    EXPECT_EQ(ElementText(dashboard, "tunnel-state"), "Running");
    EXPECT_EQ(dashboard.find("id=\"restart-needed\""), std::string::npos);
    ASSERT_EQ(s.Post("/network", "action=stop").status, 303);
    EXPECT_FALSE(testhttp::TestNetworkIp({"link", "show", "dev", "wg5"}));
  }
}

// A name that another tool's tunnel has (a file, or a running interface) or
// that is not an interface name is refused beside the field, nothing saved.
TEST(ServerInterface, AForeignOrMalformedNameIsRefusedBesideTheField) {
  config::Config stored = Stored();
  stored.WgInterface = "wg2";
  SetConsole s(stored);
  ASSERT_TRUE(s.c.PutEtcFile("wireguard/wg7.conf", WgQuickFile()));
  ASSERT_TRUE(MakeForeignWg0(s));
  const std::pair<std::string, std::string> cases[] = {
      {"wg7", "This host has a WireGuard tunnel wg7 that this console did not make: choose another interface name."},
      {"wg0", "This host has a WireGuard tunnel wg0 that this console did not make: choose another interface name."},
      {"wg 1", "Enter an interface name of 1 to 15 letters"},
      {"", "Enter an interface name of 1 to 15 letters"},
      {"..", "Enter an interface name of 1 to 15 letters"},
  };
  std::string before = s.c.ConfigText();
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    auto r = s.Post("/server", ServerForm(s.c.ConfigRecord(), name));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(ElementText(r.body, "wginterface-error").find(why), std::string::npos) << r.body;
    EXPECT_EQ(s.c.ConfigText(), before);
  }
  EXPECT_EQ(testhttp::ReadFile(s.c.EtcFile("wireguard/wg7.conf")), WgQuickFile());
  EXPECT_TRUE(testhttp::TestNetworkIp({"link", "show", "dev", "wg0"}));
  // A free name is taken, and so is a form without the field (the name stays).
  EXPECT_EQ(s.Post("/server", ServerForm(s.c.ConfigRecord(), "wg8")).status, 303);
  EXPECT_EQ(s.c.ConfigRecord().WgInterface, "wg8");
  std::string form = ServerForm(s.c.ConfigRecord(), "wg9");
  form.erase(form.find("&wginterface=wg9"), std::string_view("&wginterface=wg9").size());
  EXPECT_EQ(s.Post("/server", form).status, 303);
  EXPECT_EQ(s.c.ConfigRecord().WgInterface, "wg8");
}

}  // namespace
