// The dashboard against the real binary with a scripted host: the panels and
// their probes, the devices, the start and stop actions and their lock, and
// the public-address lookup's memory and bound.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/process/process.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/peer_record.h"
#include "tests/support/wg_keys.h"

namespace {

using testhttp::Call;
using testhttp::Console;
using testhttp::ElementText;

config::Config BaseConfig() {
  std::string err;
  return config::Decode(testhttp::SetUpConfig("admin", "pw"), &err);
}

config::WgPeer MakePeer(std::string id, std::string name, bool enabled, std::string key) {
  return testing_host::Client({.id = id, .name = name, .address = "10.6.0.2", .publicKey = key, .enabled = enabled});
}

struct Dashboard {
  explicit Dashboard(const config::Config& cfg) : c(config::Encode(cfg)) {
    testhttp::FakeHost(c);
    cookie = c.LoginCookie("admin", "pw");
    testhttp::ClearCalls(c);
  }
  testhttp::Response Get() const { return c.Get("/network", cookie); }
  testhttp::Response Action(const std::string& form) const { return c.Post("/network", form, cookie); }
  Console c;
  std::string cookie;
};

size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Turns forwarding on or off in the consoles' network.
bool SetForwarding(bool on) {
  std::ofstream out("/proc/sys/net/ipv4/ip_forward");
  out << (on ? "1\n" : "0\n");
  return static_cast<bool>(out.flush());
}

std::string ForwardingText(const std::string& page) {
  std::string forwarding = page.substr(page.find("id=\"forwarding\""));
  return forwarding.substr(0, forwarding.find("</dd>"));
}

TEST(NetworkPage, ShowsTheProbesAndOnlyTheServerRowWithoutPeers) {
  config::Config cfg = BaseConfig();
  cfg.WgSelf.Name = "home-server";
  cfg.WgSelf.AllowedIPs = "0.0.0.0/0";
  cfg.WgSelf.PublicKey = "SRVpub";
  Dashboard d(cfg);
  auto r = d.Get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<title>Network</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<h2>Private Network</h2>"), std::string::npos);
  EXPECT_NE(r.body.find("<dd>10.6.0.0/24</dd>"), std::string::npos);
  EXPECT_NE(r.body.find("<dd>0.0.0.0/0</dd>"), std::string::npos);
  EXPECT_NE(r.body.find("<div class=\"head\">home-server</div>"), std::string::npos);
  EXPECT_EQ(ElementText(r.body, "host-ip"), "10.0.0.5");
  EXPECT_EQ(ElementText(r.body, "public-ip"), "203.0.113.7");
  EXPECT_EQ(ElementText(r.body, "tunnel-state"), "Stopped");
  EXPECT_NE(r.body.find("name=\"action\" value=\"start\""), std::string::npos);
  EXPECT_EQ(r.body.find("value=\"stop\""), std::string::npos);
  EXPECT_NE(ForwardingText(r.body).find("Enabled"), std::string::npos) << ForwardingText(r.body);
  // The server row and block, and nothing else.
  EXPECT_EQ(Count(r.body, "<tr class=\"server\">"), 1u);
  EXPECT_EQ(Count(r.body, "class=\"peer"), 0u);
  EXPECT_NE(r.body.find("<span title=\"SRVpub\">10.6.0.1</span>"), std::string::npos);
  // No inline behaviour or looks: the content policy allows neither.
  EXPECT_EQ(r.body.find("style="), std::string::npos);
  EXPECT_EQ(r.body.find(" onclick="), std::string::npos);
}

// A server record that cannot run a tunnel yet (no address, no key): the
// dashboard says so and why, offers no Start, and a crafted start runs nothing.
TEST(NetworkPage, ARecordThatCannotRunATunnelIsShownAsNotSetUp) {
  for (void (*change)(config::Config&) : {+[](config::Config& c) { c.WgSelf.Address.clear(); },
                                          +[](config::Config& c) { c.WgSelf.PrivateKey.clear(); }}) {
    config::Config cfg = BaseConfig();
    change(cfg);
    Dashboard d(cfg);
    auto r = d.Get();
    EXPECT_EQ(ElementText(r.body, "tunnel-state"), "Not set up");
    EXPECT_NE(ElementText(r.body, "not-ready").find("the server has no private"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("value=\"start\""), std::string::npos);
    EXPECT_EQ(d.Action("action=start").status, 303);
    EXPECT_EQ(testhttp::CountCalls(d.c, "ip ") + testhttp::CountCalls(d.c, "wg "), 0u);
    EXPECT_NE(d.c.Log().find("WireGuard not started: the server has no private"), std::string::npos);
  }
}

TEST(NetworkPage, ForwardingAndHostAddressFollowTheHost) {
  Dashboard d(BaseConfig());
  ASSERT_TRUE(SetForwarding(false));
  auto off = d.Get();
  EXPECT_NE(ForwardingText(off.body).find("Disabled"), std::string::npos) << ForwardingText(off.body);
  ASSERT_TRUE(SetForwarding(true));
  EXPECT_NE(ForwardingText(d.Get().body).find("Enabled"), std::string::npos);
  // A default route straight onto the link, no gateway: the address is still
  // the route's source.
  ASSERT_TRUE(testhttp::TestNetworkIp({"route", "replace", "default", "dev", "eth0"}));
  EXPECT_EQ(ElementText(d.Get().body, "host-ip"), "10.0.0.5");
  ASSERT_TRUE(testhttp::TestNetworkIp({"route", "replace", "default", "via", "10.0.0.1"}));
  for (const char* tool : {"ip ", "wg ", "sysctl "}) {  // no tool asked for the host facts
    EXPECT_EQ(testhttp::CountCalls(d.c, tool), 0u) << tool;
  }
}

TEST(NetworkPage, DNSNameOnlyWhenSetAndNotThePublicAddress) {
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {"203.0.113.7", false}, {"vpn.example.net", true}};
  for (const auto& [fqdn, shown] : cases) {
    config::Config cfg = BaseConfig();
    cfg.WgSelf.FQDN = fqdn;
    Dashboard d(cfg);
    auto r = d.Get();
    SCOPED_TRACE(fqdn);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("DNS Name") != std::string::npos, shown);
    if (shown) {
      EXPECT_EQ(ElementText(r.body, "dns-name"), fqdn);
    }
  }
}

TEST(NetworkPage, ListsEveryPeerGreyingTheDisabledWithEmptyStatus) {
  config::Config cfg = BaseConfig();
  cfg.WgPeers = {MakePeer("aaaa", "Alice <laptop>", true, "ALICEkey"),
                 MakePeer("bbbb", "Bob", false, "BOBkey")};
  cfg.WgPeersNull = false;
  Dashboard d(cfg);
  auto r = d.Get();
  ASSERT_EQ(r.status, 200) << r.body;
  // Table row and block each, in list order, the disabled one greyed.
  EXPECT_EQ(Count(r.body, "<tr class=\"peer\">"), 1u);
  EXPECT_EQ(Count(r.body, "<tr class=\"peer disabled\">"), 1u);
  EXPECT_EQ(Count(r.body, "<div class=\"device-block peer disabled\">"), 1u);
  EXPECT_LT(r.body.find("/peer/aaaa"), r.body.find("/peer/bbbb"));
  EXPECT_NE(r.body.find("Alice &lt;laptop&gt;"), std::string::npos);
  EXPECT_EQ(r.body.find("Alice <laptop>"), std::string::npos);
  EXPECT_NE(r.body.find("<span title=\"BOBkey\">10.6.0.2</span>"), std::string::npos);
  // Not on any device: no traffic, no handshake.
  EXPECT_EQ(Count(r.body, "<i class=\"bi bi-download\"></i> 0 B"), 4u);
  EXPECT_EQ(Count(r.body, "<i class=\"bi bi-upload\"></i> 0 B"), 4u);
  EXPECT_EQ(Count(r.body, "<i class=\"bi bi-clock\"></i> never"), 4u);
}

TEST(NetworkPage, UnknownActionsChangeNothing) {
  Dashboard d(BaseConfig());
  std::string before = d.c.ConfigText();
  for (const std::string form : {"", "action=", "action=reboot", "action=START", "other=start"}) {
    auto r = d.Action(form.empty() ? "x=1" : form);
    EXPECT_EQ(r.status, 303) << form;
    EXPECT_EQ(r.Header("Location"), "/network") << form;
  }
  EXPECT_EQ(testhttp::Calls(d.c), std::vector<std::string>{});
  EXPECT_EQ(d.c.ConfigText(), before);
  // Other methods get an empty answer and run nothing either.
  auto put = d.c.Do(Call{"PUT", "/network", d.cookie, "action=start", {}, {}});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(testhttp::Calls(d.c), std::vector<std::string>{});
}

// What the real wg says of the console's device: its public key, listen
// port and peers, read in the console's mounts (where its control socket is).
bool DeviceHolds(const Console& c, const std::string& publicKey, const std::string& port, const std::string& peer) {
  return c.InConsoleMounts("[ \"$(/usr/bin/wg show wg0 public-key)\" = '" + publicKey +
                           "' ] && [ \"$(/usr/bin/wg show wg0 listen-port)\" = '" + port +
                           "' ] && [ \"$(/usr/bin/wg show wg0 peers)\" = '" + peer + "' ]");
}

TEST(NetworkPage, StartAndStopAnswerAfterTheirCommands) {
  config::Config cfg = BaseConfig();
  cfg.WgSelf.ListenPort = "51820";
  cfg.WgSelf.PrivateKey = testing_host::keys::kServerPrivateKey;
  cfg.WgPeers = {MakePeer("aaaa", "Alice", true, testing_host::keys::kKey1)};
  cfg.WgPeersNull = false;
  Dashboard d(cfg);
  auto started = d.Action("action=start");
  EXPECT_EQ(started.status, 303);
  EXPECT_EQ(started.Header("Location"), "/network");
  // Start programs the interface, the server and the peers once.
  EXPECT_EQ(testhttp::CountCalls(d.c, "ip link add dev wg0 type wireguard"), 1u);
  EXPECT_EQ(testhttp::CountCalls(d.c, "ip address add dev wg0 10.6.0.1/24"), 1u);  // the client network's prefix
  EXPECT_EQ(testhttp::CountCalls(d.c, "wg set wg0 private-key"), 1u);
  // The peers go in one batch; Alice's address lies in the client network,
  // which the interface's address (with its prefix) routes: no route of her own.
  EXPECT_EQ(testhttp::CountCalls(d.c, "wg addconf wg0 /dev/stdin"), 1u);
  EXPECT_EQ(testhttp::CountCalls(d.c, std::string("  PublicKey = ") + testing_host::keys::kKey1), 1u);
  EXPECT_EQ(testhttp::CountCalls(d.c, "ip -4 -force -batch -"), 0u);
  // The device holds what was stored: the server's key, its port, Alice.
  EXPECT_TRUE(DeviceHolds(d.c, testing_host::keys::kServerPublicKey, "51820", testing_host::keys::kKey1)) << d.c.Log();
  auto page = d.Get();
  EXPECT_EQ(ElementText(page.body, "tunnel-state"), "Running");
  EXPECT_NE(page.body.find("name=\"action\" value=\"stop\""), std::string::npos);

  testhttp::ClearCalls(d.c);
  auto stopped = d.Action("action=stop");
  EXPECT_EQ(stopped.status, 303);
  EXPECT_EQ(testhttp::CountCalls(d.c, "ip link delete dev wg0"), 1u);
  EXPECT_EQ(ElementText(d.Get().body, "tunnel-state"), "Stopped");
}

// A UDP socket on [::]:port (IPv4 too) in the consoles' network, as another
// program on the board would hold it; closed with the object.
class TakenPort {
 public:
  explicit TakenPort(unsigned short port) : fd_(::socket(AF_INET6, SOCK_DGRAM, 0)) {
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TakenPort() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A start whose key and port the real wg refuses fails: the reason is logged,
// what the start made (its PostUp, the interface) is taken down again, DNS and
// peers are never touched, and the dashboard says Stopped, not Running.
TEST(NetworkPage, AStartWhoseKeyAndPortWgRefusesIsTakenDownAndShownStopped) {
  const std::string badKey = "cPRIVxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx=";  // 44 characters, not a key
  struct Case {
    std::string name;
    std::string privateKey;
    bool portTaken;
    std::string said;  // what wg says, as the log gives it
  };
  const Case cases[] = {
      {"port held by another program", testing_host::keys::kServerPrivateKey, true,
       "Unable to modify interface: Address already in use"},
      // wg quotes the key file's text; the log does not.
      {"a key wg refuses", badKey, false, "Key is not the correct length or format: (given)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config::Config cfg = BaseConfig();
    cfg.WgSelf.ListenPort = "51820";
    cfg.WgSelf.PrivateKey = k.privateKey;
    cfg.WgSelf.DNS = "127.0.0.1";
    cfg.WgSelf.PostUp = "ip -o link show dev wg0";
    cfg.WgSelf.PreDown = "ip -d link show dev wg0";
    cfg.WgPeers = {MakePeer("aaaa", "Alice", true, testing_host::keys::kKey1)};
    cfg.WgPeersNull = false;
    Dashboard d(cfg);
    TakenPort taken(51820);
    ASSERT_TRUE(taken.ok());
    if (!k.portTaken) taken.Close();

    EXPECT_EQ(d.Action("action=start").status, 303);
    std::string log = d.c.Log();
    EXPECT_NE(log.find("WireGuard not started: could not set the private key and listen port of wg0: exit status 1: " +
                       k.said + "\n"),
              std::string::npos) << log;
    EXPECT_EQ(log.find(badKey.substr(0, 20)), std::string::npos) << log;
    // PostUp ran, so PreDown runs before the interface goes; nothing else.
    std::vector<std::string> calls = testhttp::Calls(d.c);
    std::erase_if(calls, [](const std::string& call) { return call.starts_with("curl ") || call.starts_with("  "); });
    const std::vector<std::string> made = {
        "ip link show dev wg0", "ip link add dev wg0 type wireguard", "ip address add dev wg0 10.6.0.1/24",
        "ip link set mtu 1420 up dev wg0", "ip -o link show dev wg0",
        "wg set wg0 private-key /dev/stdin listen-port 51820", "ip -d link show dev wg0", "ip link show dev wg0",
        "ip link delete dev wg0", "ip link show dev wg0"};
    EXPECT_EQ(calls, made);
    EXPECT_FALSE(testhttp::TestNetworkIp({"link", "show", "dev", "wg0"}));

    auto page = d.Get();
    EXPECT_EQ(ElementText(page.body, "tunnel-state"), "Stopped");
    EXPECT_NE(page.body.find("name=\"action\" value=\"start\""), std::string::npos);
    EXPECT_EQ(page.body.find("id=\"restart-needed\""), std::string::npos);
    if (!k.portTaken) continue;
    // Once the port is free the next start runs, on the interface made anew.
    taken.Close();
    testhttp::ClearCalls(d.c);
    EXPECT_EQ(d.Action("action=start").status, 303);
    EXPECT_EQ(ElementText(d.Get().body, "tunnel-state"), "Running") << d.c.Log();
    EXPECT_TRUE(DeviceHolds(d.c, testing_host::keys::kServerPublicKey, "51820", testing_host::keys::kKey1));
    d.Action("action=stop");
  }
}

// wg0 made beside the console as the host's own wg-quick would make it: a real
// device in the console's namespaces that the console did not create.
bool MakeForeignWg0(const Console& c) {
  std::vector<std::string> argv{"/usr/bin/nsenter", "--target", std::to_string(c.Pid()), "--mount", "--",
                                (c.Dir() / "bin" / "ip").string(), "link", "add", "dev", "wg0", "type",
                                "wireguard"};
  bool ok = lib::process::Run(argv, lib::process::Output::Discard, {.timeout = std::chrono::seconds(10)}).ok();
  testhttp::ClearCalls(c);
  return ok;
}

// The dashboard names a running interface that is not the console's and
// offers no action on it; a start, stop or restart posted anyway changes
// nothing on it, and neither does the console's end.
TEST(NetworkPage, AnInterfaceTheConsoleDidNotMakeIsShownAndLeftAlone) {
  config::Config cfg = BaseConfig();
  cfg.WgSelf.PrivateKey = "cPRIVxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx=";
  Dashboard d(cfg);
  ASSERT_TRUE(MakeForeignWg0(d.c));
  auto page = d.Get();
  EXPECT_EQ(ElementText(page.body, "tunnel-state"), "Running, not this console's");
  std::string why = ElementText(page.body, "not-owned");
  EXPECT_NE(why.find("wg0 exists and this console did not create it"), std::string::npos) << why;
  EXPECT_NE(why.find("choose another interface name"), std::string::npos) << why;
  EXPECT_EQ(page.body.find("name=\"action\" value=\"stop\""), std::string::npos);
  EXPECT_EQ(page.body.find("name=\"action\" value=\"start\""), std::string::npos);
  for (const std::string action : {"start", "stop", "restart"}) {
    EXPECT_EQ(d.Action("action=" + action).status, 303) << action;
  }
  // The public-address lookup aside, one look at wg0 per action and nothing else.
  auto tunnelCalls = [&] {
    std::vector<std::string> calls = testhttp::Calls(d.c);
    std::erase_if(calls, [](const std::string& call) { return call.starts_with("curl "); });
    return calls;
  };
  EXPECT_EQ(tunnelCalls(), std::vector<std::string>(3, "ip link show dev wg0"));
  EXPECT_NE(d.c.Log().find("WireGuard not started: wg0 exists and this console did not create it"),
            std::string::npos) << d.c.Log();
  EXPECT_NE(d.c.Log().find("WireGuard not stopped: wg0 exists"), std::string::npos) << d.c.Log();
  ASSERT_TRUE(d.c.Terminate(std::chrono::seconds(10)));
  EXPECT_EQ(tunnelCalls().size(), 3u) << d.c.Log();  // nothing at the end
  EXPECT_EQ(d.c.Log().find("Stopping WireGuard"), std::string::npos) << d.c.Log();
  EXPECT_TRUE(testhttp::TestNetworkIp({"link", "show", "dev", "wg0"}));
}

// Lines that only a start or only a stop runs; probes are neither.
char Kind(const std::string& line) {
  for (const char* p : {"ip address add", "ip link set", "wg set wg0 private-key"}) {
    if (line.starts_with(p)) return 'S';
  }
  if (line.starts_with("ip link delete") || line.starts_with("resolvectl")) return 'T';
  return 0;
}

TEST(NetworkPage, ConcurrentStartsAndStopsNeverInterleave) {
  Dashboard d(BaseConfig());
  testhttp::FakeHost(d.c, "sleep 0.02");  // a slow ip makes any interleaving show
  testhttp::ClearCalls(d.c);

  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      Call call{"POST", "/network", d.cookie, i % 2 ? "action=stop" : "action=start", {}, {}};
      call.source = "127.0.1." + std::to_string(i + 1);
      EXPECT_EQ(d.c.Do(call).status, 303);
    });
  }
  for (auto& t : clients) t.join();
  // Each start runs address, link and key in a row; a stop between them
  // would split that run.
  std::string kinds;
  for (const std::string& line : testhttp::Calls(d.c)) {
    if (char k = Kind(line)) kinds.push_back(k);
  }
  size_t starts = 0;
  std::istringstream runs(kinds);
  for (std::string run; std::getline(runs, run, 'T');) {
    EXPECT_EQ(run.size() % 3, 0u) << kinds;
    starts += run.size() / 3;
  }
  EXPECT_EQ(starts, 3u) << kinds;
}

// An answer is remembered; so is a failure, for a shorter time, so that a
// board without internet does not make every view wait for the lookup.
// The stop at exit fits the service manager's limit whatever PreDown does:
// the DNS is restored first, a hung line is cut short, the lines after it are
// not run, and the log says so.
TEST(Shutdown, AHungPreDownIsCutShortAndTheDnsIsRestored) {
  config::Config cfg = BaseConfig();
  cfg.WgSelf.DNS = "9.9.9.9";
  cfg.WgSelf.PreDown = "sleep 120\nsleep 121";
  Dashboard d(cfg);
  testhttp::FakeTool(d.c, "resolvectl", testhttp::OnlyAnswers("resolvectl", "'dns wg0 9.9.9.9'|'revert wg0') ;;"));
  ASSERT_EQ(d.Action("action=start").status, 303);
  ASSERT_EQ(testhttp::CountCalls(d.c, "resolvectl dns wg0"), 1u) << d.c.Log();
  // systemd's stop limit for the service is 60 s.
  EXPECT_TRUE(d.c.Terminate(std::chrono::seconds(55))) << d.c.Log();
  std::string log = d.c.Log();
  EXPECT_NE(log.find("sleep 120: killed: ran longer than "), std::string::npos) << log;
  EXPECT_NE(log.find("PreDown: not run, out of time: sleep 121\n"), std::string::npos) << log;
  std::vector<std::string> calls = testhttp::Calls(d.c);
  auto revert = std::ranges::find(calls, "resolvectl revert wg0");
  auto removed = std::ranges::find(calls, "ip link delete dev wg0");
  EXPECT_NE(revert, calls.end()) << ::testing::PrintToString(calls);
  EXPECT_NE(removed, calls.end()) << ::testing::PrintToString(calls);
  EXPECT_LT(revert, removed);
}

TEST(NetworkPage, RemembersThePublicAddressAndAFailedLookup) {
  Dashboard d(BaseConfig());
  EXPECT_EQ(ElementText(d.Get().body, "public-ip"), "203.0.113.7");
  EXPECT_EQ(ElementText(d.Get().body, "public-ip"), "203.0.113.7");
  // One lookup in each family.
  EXPECT_EQ(testhttp::CountCalls(d.c, "curl -4 "), 1u);
  EXPECT_EQ(testhttp::CountCalls(d.c, "curl -6 "), 1u);

  Dashboard offline(BaseConfig());
  testhttp::FakeTool(offline.c, "curl", "echo 'curl: (6) Could not resolve host' >&2; exit 6");
  EXPECT_EQ(ElementText(offline.Get().body, "public-ip"), "");
  EXPECT_EQ(ElementText(offline.Get().body, "public-ip"), "");
  EXPECT_EQ(testhttp::CountCalls(offline.c, "curl -4 "), 1u);
  EXPECT_EQ(testhttp::CountCalls(offline.c, "curl -6 "), 1u);
}

TEST(NetworkPage, ABlackholedLookupDoesNotHoldThePage) {
  Dashboard d(BaseConfig());
  // curl that never hears back; its pid kept so the test can end it.
  testhttp::FakeTool(d.c, "curl", "echo $$ > \"$BIN/curl.pid\"\nexec sleep 600");
  for (int view = 0; view < 2; ++view) {
    auto r = d.Get();  // the client waits as long as the page takes
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ElementText(r.body, "public-ip"), "");
  }
  // One lookup at a time, each ended at its own time limit: a view starts at
  // most one, and an empty answer is asked again on the next view.
  size_t lookups = testhttp::CountCalls(d.c, "curl -4 ");
  EXPECT_GE(lookups, 1u);
  EXPECT_LE(lookups, 2u);
  std::ifstream pidFile(d.c.Dir() / "bin" / "curl.pid");
  pid_t pid = 0;
  if (pidFile >> pid && pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace
