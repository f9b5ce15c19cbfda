// First-run setup on a host that already has a WireGuard tunnel under the
// console's interface name: the page says so and shows what a takeover keeps
// and what it cannot carry over; a takeover imports it and runs it from the
// record, the host's wg-quick@ unit stopped and disabled; another interface
// name leaves it exactly as it was; no other answer changes anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/wg_keys.h"

namespace {

using namespace testing_host::keys;
using testhttp::Calls;
using testhttp::Console;

constexpr char kNewConsole[] = R"({"NetworkCIDR":"192.168.99.0/24","WgInterface":"wg0","AutoStart":true})";
constexpr char kAccount[] = "username=admin&password=pw&networkcidr=192.168.99.0%2F24";

// A wg0.conf as an installer script writes it: NAT lines joined with ;, a
// line only a shell can run, a search domain, names in the styles of two tools.
std::string WgQuickFile() {
  return std::string("[Interface]\nAddress = 10.8.0.1/24\nListenPort = 51999\nPrivateKey = ") + kServerPrivateKey +
         "\nDNS = 10.8.0.1, home.lan\n"
         "PostUp = iptables -A FORWARD -i %i -j ACCEPT; iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE\n"
         "PostUp = echo 1 > /proc/sys/net/ipv4/ip_forward\n"
         "PostDown = iptables -D FORWARD -i %i -j ACCEPT; iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE\n"
         "\n[Peer]\n# Phone\nPublicKey = " + kKey1 + "\nAllowedIPs = 10.8.0.2/32\n"
         "\n# ID: 7\n# Name: Laptop\n# Created: 2024-01-01\n[Peer]\nPublicKey = " + kKey2 +
         "\nAllowedIPs = 10.8.0.3/32\n";
}

bool Has(const std::vector<std::string>& calls, const std::string& line) {
  return std::find(calls.begin(), calls.end(), line) != calls.end();
}

// The position of the first call that begins with prefix; calls.size() when none.
size_t IndexOf(const std::vector<std::string>& calls, const std::string& prefix) {
  size_t i = 0;
  while (i < calls.size() && !calls[i].starts_with(prefix)) ++i;
  return i;
}

// A console not set up yet, whose host has the tunnel's tools and wg0.conf.
void WithFile(const Console& c) {
  testhttp::FakeHost(c);
  testhttp::FakeTool(c, "iptables", "");
  ASSERT_TRUE(c.PutEtcFile("wireguard/wg0.conf", WgQuickFile()));
}

TEST(SetupTakeover, ThePageNamesTheTunnelWhatItKeepsAndWhatItCannotCarry) {
  Console c(kNewConsole);
  ASSERT_TRUE(c.Running()) << c.Log();
  WithFile(c);
  std::string page = c.Get("/initialize").body;
  ASSERT_NE(page.find("id=\"existing\""), std::string::npos) << page;
  EXPECT_NE(page.find("the wg-quick file <code>/etc/wireguard/wg0.conf</code>"), std::string::npos) << page;
  // Takeover is the preselected choice, the first one.
  size_t takeover = page.find("id=\"existing-takeover\" value=\"takeover\" checked");
  EXPECT_NE(takeover, std::string::npos) << page;
  EXPECT_LT(takeover, page.find("id=\"existing-other\""));
  EXPECT_NE(page.find("name=\"wginterface\" value=\"wg1\""), std::string::npos);
  std::string preview = page.substr(page.find("id=\"takeover-preview\""));
  preview = preview.substr(0, preview.find("</table>"));
  for (const char* shown : {"10.8.0.0/24", "10.8.0.1", "51999"}) {
    EXPECT_NE(preview.find(shown), std::string::npos) << shown;
  }
  // The key as the page escapes its +.
  EXPECT_NE(preview.find("FI8Z7g&#43;jIlw&#43;FwerM4oigRFTvTv5hOpGSYZjHT0oDRs="), std::string::npos) << preview;
  EXPECT_NE(page.find("Phone 10.8.0.2/32"), std::string::npos) << page;
  EXPECT_NE(page.find("Laptop 10.8.0.3/32"), std::string::npos) << page;
  EXPECT_NE(preview.find("iptables -A FORWARD -i wg0 -j ACCEPT\niptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE<"),
            std::string::npos);
  EXPECT_NE(preview.find("iptables -D FORWARD -i wg0 -j ACCEPT\niptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE<"),
            std::string::npos);
  std::string notes = page.substr(page.find("id=\"takeover-notes\""));
  EXPECT_NE(notes.find("line 7: PostUp &#34;echo 1 &gt; /proc/sys/net/ipv4/ip_forward&#34; is not kept: it needs a shell"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("line 5: DNS search domain home.lan is not kept"), std::string::npos) << notes;
  // The client network field shows the tunnel's network.
  EXPECT_NE(page.find("name=\"networkcidr\" value=\"10.8.0.0/24\""), std::string::npos);
  // Looking changed nothing on the host.
  for (const std::string& call : Calls(c)) EXPECT_FALSE(call.starts_with("systemctl")) << call;
  EXPECT_EQ(testhttp::ReadFile(c.EtcFile("wireguard/wg0.conf")), WgQuickFile());
}

TEST(SetupTakeover, TakesTheTunnelOverWithItsKeyPeersAndLinesAndStopsItsUnit) {
  Console c(kNewConsole);
  ASSERT_TRUE(c.Running()) << c.Log();
  WithFile(c);
  testhttp::FakeSystemctl(c, "wg0", true, false);
  auto r = c.Post("/initialize", std::string(kAccount) + "&existing=takeover&wginterface=wg1");
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("Location"), "/login");
  config::Config cfg = c.ConfigRecord();
  EXPECT_EQ(cfg.Username, "admin");
  EXPECT_EQ(cfg.WgInterface, "wg0");
  EXPECT_EQ(cfg.NetworkCIDR, "10.8.0.0/24");
  EXPECT_EQ(cfg.WgSelf.PrivateKey, kServerPrivateKey);
  EXPECT_EQ(cfg.WgSelf.PublicKey, kServerPublicKey);
  EXPECT_EQ(cfg.WgSelf.Address, "10.8.0.1");
  EXPECT_EQ(cfg.WgSelf.AllowedIPs, "10.8.0.0/24");
  EXPECT_EQ(cfg.WgSelf.ListenPort, "51999");
  EXPECT_EQ(cfg.WgSelf.DNS, "10.8.0.1");
  EXPECT_EQ(cfg.WgSelf.PostUp, "iptables -A FORWARD -i wg0 -j ACCEPT\niptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE");
  EXPECT_EQ(cfg.WgSelf.PreDown, "iptables -D FORWARD -i wg0 -j ACCEPT\niptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE");
  ASSERT_EQ(cfg.WgPeers.size(), 2u);
  EXPECT_EQ(cfg.WgPeers[0].Name, "Phone");
  EXPECT_EQ(cfg.WgPeers[0].PublicKey, kKey1);
  EXPECT_EQ(cfg.WgPeers[1].Name, "Laptop");
  EXPECT_EQ(cfg.WgPeers[1].Address, "10.8.0.3");

  // The unit is stopped and disabled before the tunnel starts from the record.
  std::vector<std::string> calls = Calls(c);
  size_t disable = IndexOf(calls, "systemctl disable --now wg-quick@wg0");
  ASSERT_LT(disable, calls.size()) << c.Log();
  EXPECT_LT(IndexOf(calls, "systemctl is-enabled wg-quick@wg0"), disable);
  EXPECT_LT(disable, IndexOf(calls, "ip link add dev wg0 type wireguard"));
  EXPECT_TRUE(Has(calls, "wg set wg0 private-key /etc/wireguard/self.key listen-port 51999")) << c.Log();
  EXPECT_TRUE(Has(calls, "iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE"));
  EXPECT_FALSE(std::filesystem::exists(c.Dir() / "bin" / "unit-wg-quick@wg0.enabled"));
  EXPECT_NE(c.Log().find("Stopped and disabled wg-quick@wg0 (enabled, not active)"), std::string::npos) << c.Log();
  EXPECT_NE(c.Log().find("then run systemctl enable --now wg-quick@wg0"), std::string::npos);
  EXPECT_EQ(testhttp::ReadFile(c.Dir() / "tarnvel.tunnel").substr(0, 4), "wg0\n");
  std::string cookie = c.LoginCookie("admin", "pw");
  EXPECT_EQ(testhttp::ElementText(c.Get("/network", cookie).body, "tunnel-state"), "Running");
}

TEST(SetupTakeover, AnotherNameLeavesTheExistingTunnelAsItWas) {
  Console c(kNewConsole);
  ASSERT_TRUE(c.Running()) << c.Log();
  WithFile(c);
  testhttp::FakeSystemctl(c, "wg0", true, false);
  auto r = c.Post("/initialize", std::string(kAccount) + "&existing=other&wginterface=wg7");
  ASSERT_EQ(r.status, 303) << r.body;
  config::Config cfg = c.ConfigRecord();
  EXPECT_EQ(cfg.WgInterface, "wg7");
  EXPECT_EQ(cfg.NetworkCIDR, "192.168.99.0/24");
  EXPECT_NE(cfg.WgSelf.PrivateKey, kServerPrivateKey);
  EXPECT_TRUE(cfg.WgPeers.empty());
  EXPECT_EQ(testhttp::ReadFile(c.EtcFile("wireguard/wg0.conf")), WgQuickFile());
  EXPECT_TRUE(Has(Calls(c), "ip link add dev wg7 type wireguard")) << c.Log();
  for (const std::string& call : Calls(c)) {
    EXPECT_EQ(call.find("wg0"), std::string::npos) << call;
    EXPECT_FALSE(call.starts_with("systemctl")) << call;
  }
  EXPECT_TRUE(std::filesystem::exists(c.Dir() / "bin" / "unit-wg-quick@wg0.enabled"));
}

// Every answer but a takeover that can be done or a free, well-formed other
// name is refused: nothing saved, nothing run, the file as it was.
TEST(SetupTakeover, AnAnswerThatCannotBeUsedChangesNothing) {
  Console c(kNewConsole);
  ASSERT_TRUE(c.Running()) << c.Log();
  WithFile(c);
  ASSERT_TRUE(c.PutEtcFile("wireguard/wg1.conf", "[Interface]\nPrivateKey = x\n"));
  std::string before = c.ConfigText();
  const std::pair<std::string, std::string> cases[] = {
      {"", "This host already has wg0 (/etc/wireguard/wg0.conf): choose whether to take it over or to use another "
           "interface name."},
      {"&existing=maybe", "choose whether to take it over"},
      {"&existing=other&wginterface=wg0", "Choose an interface name other than wg0."},
      {"&existing=other&wginterface=wg+1", "Enter an interface name of 1 to 15 letters"},
      {"&existing=other&wginterface=", "Enter an interface name of 1 to 15 letters"},
      {"&existing=other&wginterface=wg-with-16-chars", "Enter an interface name of 1 to 15 letters"},
      {"&existing=other&wginterface=..%2Fpasswd", "Enter an interface name of 1 to 15 letters"},
      {"&existing=other&wginterface=wg1", "This host has a WireGuard tunnel wg1 too: choose another interface name."},
  };
  for (const auto& [answer, message] : cases) {
    SCOPED_TRACE(answer);
    auto r = c.Post("/initialize", std::string(kAccount) + answer);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(message), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("id=\"existing\""), std::string::npos);
  }
  EXPECT_EQ(c.ConfigText(), before);
  EXPECT_EQ(testhttp::ReadFile(c.EtcFile("wireguard/wg0.conf")), WgQuickFile());
  EXPECT_EQ(Calls(c), std::vector<std::string>{});
}

// A file the console cannot import offers no takeover and says why.
TEST(SetupTakeover, AFileThatCannotBeImportedOffersOnlyAnotherName) {
  Console c(kNewConsole);
  ASSERT_TRUE(c.Running()) << c.Log();
  testhttp::FakeHost(c);
  ASSERT_TRUE(c.PutEtcFile("wireguard/wg0.conf", "[Interface]\nAddress = 10.8.0.1/24\n"));
  std::string page = c.Get("/initialize").body;
  EXPECT_NE(page.find("value=\"takeover\" disabled"), std::string::npos) << page;
  EXPECT_NE(page.find("value=\"other\" checked"), std::string::npos);
  EXPECT_EQ(testhttp::ElementText(page, "takeover-why"),
            "It cannot be taken over: line 1: [Interface] has no PrivateKey");
  auto r = c.Post("/initialize", std::string(kAccount) + "&existing=takeover");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(config::IsSetUp(c.ConfigRecord()));
}

// A running interface made by hand, with no file: what `wg showconf` and
// `ip` read of it is offered, said so; taken over, it is adopted in place.
TEST(SetupTakeover, ARunningInterfaceWithoutAFileIsReadFromTheDevice) {
  Console c(kNewConsole);
  ASSERT_TRUE(c.Running()) << c.Log();
  testhttp::FakeHost(c);
  testhttp::FakeSystemctl(c, "wg0", false, false);
  std::string key = (c.Dir() / "hand.key").string();
  testing_support::WriteFile(key, kServerPrivateKey, 0600);
  std::string bin = (c.Dir() / "bin").string();
  ASSERT_TRUE(c.InConsoleMounts("export PATH='" + bin + "':$PATH; ip link add dev wg0 type wireguard && "
                                "wg set wg0 private-key '" + key + "' listen-port 51888 peer " + kKey1 +
                                " allowed-ips 10.9.0.2/32 && ip address add 10.9.0.1/24 dev wg0 && "
                                "ip link set wg0 up"));
  testhttp::ClearCalls(c);
  std::string page = c.Get("/initialize").body;
  EXPECT_NE(page.find("a running interface with no wg-quick file"), std::string::npos) << page;
  EXPECT_NE(page.find("there is no wg-quick file for wg0: its key, port, address and peers are read from the "
                      "running interface"),
            std::string::npos);
  EXPECT_NE(page.find("value=\"takeover\" checked"), std::string::npos);
  auto r = c.Post("/initialize", std::string(kAccount) + "&existing=takeover");
  ASSERT_EQ(r.status, 303) << r.body;
  config::Config cfg = c.ConfigRecord();
  EXPECT_EQ(cfg.WgSelf.PrivateKey, kServerPrivateKey);
  EXPECT_EQ(cfg.WgSelf.ListenPort, "51888");
  EXPECT_EQ(cfg.NetworkCIDR, "10.9.0.0/24");
  ASSERT_EQ(cfg.WgPeers.size(), 1u);
  EXPECT_EQ(cfg.WgPeers[0].PublicKey, kKey1);
  std::vector<std::string> calls = Calls(c);
  EXPECT_TRUE(Has(calls, "wg showconf wg0"));
  EXPECT_FALSE(Has(calls, "ip link add dev wg0 type wireguard"));
  EXPECT_FALSE(Has(calls, "systemctl disable --now wg-quick@wg0"));
  EXPECT_NE(c.Log().find("wg-quick@wg0 is neither enabled nor active: nothing to stop"), std::string::npos);
  EXPECT_TRUE(testhttp::TestNetworkIp({"link", "show", "dev", "wg0"}));
}

}  // namespace
