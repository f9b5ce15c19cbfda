// The self-check page against the real binary: the tunnel made real by
// wireguard-go, forwarding read from and switched in the test's own network
// namespace, DNS servers on its loopback, and nft, getent and timedatectl
// faked as the real tools answer (arguments, output, exit status).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "config/identity.h"
#include "internal/traffic/ledger.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/text_file.h"

namespace {

using testhttp::Call;
using testhttp::Console;

constexpr char kEth0Forwarding[] = "/proc/sys/net/ipv4/conf/eth0/forwarding";

std::string ReadSwitch(const char* path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

void WriteSwitch(const char* path, const char* value) { std::ofstream(path) << value << "\n"; }

// The row of one check line, up to its end.
std::string Row(const std::string& page, const std::string& id) {
  size_t at = page.find("id=\"check-" + id + "\"");
  if (at == std::string::npos) return "<no line " + id + ">";
  return page.substr(at, page.find("</tr>", at) - at);
}

std::string VerdictOf(const std::string& row) {
  size_t at = row.find("class=\"badge");
  if (at == std::string::npos) return "?";
  for (const char* v : {"pass", "warn", "fail"}) {
    size_t end = row.find("</span>", at);
    if (row.substr(at, end - at).ends_with(std::string("</i> ") + v)) return v;
  }
  return "?";
}

// A DNS server on 127.0.0.1:53 of the test's namespace that answers every
// query with its own id and the reply bit, until the object goes away.
class LoopbackDns {
 public:
  LoopbackDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackDns() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 12) continue;
      buf[2] = static_cast<char>(buf[2] | 0x80);
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// nft answering `nft -j list ruleset` with the JSON in $BIN/ruleset.json,
// as the real one prints the ruleset, and listing no table of the console's; getent answering `getent ahosts NAME`
// with the address in $BIN/ahosts-NAME (exit status 2, as for an unknown
// name, without one); timedatectl saying the clock is synchronised.
void FakeCheckTools(const Console& c) {
  testhttp::FakeTool(c, "nft", testhttp::OnlyAnswers("nft", R"('-j list ruleset') cat "$BIN/ruleset.json";;
'-j list tables') echo '{"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}}]}';;)"));
  testhttp::FakeTool(c, "getent", testhttp::OnlyAnswers("getent", R"('ahosts '*)
  [ -f "$BIN/ahosts-$2" ] || exit 2
  a=$(cat "$BIN/ahosts-$2"); printf '%s STREAM %s\n%s DGRAM\n%s RAW\n' "$a" "$2" "$a" "$a";;)"));
  testhttp::FakeTool(c, "resolvectl", testhttp::OnlyAnswers("resolvectl", "'dns '*|'revert '*) ;;"));
  testhttp::FakeTool(c, "timedatectl", testhttp::OnlyAnswers("timedatectl", "'show -p NTPSynchronized --value') echo yes;;"));
}

void PutBin(const Console& c, const std::string& name, const std::string& text) {
  std::ofstream(c.Dir() / "bin" / name) << text;
}

// An input chain that drops, with the rules given before its end.
std::string Ruleset(const std::string& rules) {
  return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
{"table": {"family": "inet", "name": "fw", "handle": 1}},
{"chain": {"family": "inet", "table": "fw", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})" +
         rules + "]}\n";
}

constexpr char kAcceptAndNat[] = R"(,
{"rule": {"family": "inet", "table": "fw", "chain": "input", "handle": 2, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": 51820}}, {"accept": null}]}},
{"table": {"family": "ip", "name": "nat", "handle": 2}},
{"chain": {"family": "ip", "table": "nat", "name": "POSTROUTING", "handle": 1, "type": "nat", "hook": "postrouting", "prio": 100, "policy": "accept"}},
{"rule": {"family": "ip", "table": "nat", "chain": "POSTROUTING", "handle": 2, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": {"prefix": {"addr": "10.6.0.0", "len": 24}}}}, {"masquerade": null}]}})";

std::string CheckConfig() {
  std::string err;
  config::Config cfg = config::Decode(testhttp::SetUpConfig("admin", "pw"), &err);
  cfg.WgSelf.AllowedIPs = "10.6.0.0/24, 192.168.1.0/24";  // peers reach the home network
  cfg.WgSelf.FQDN = "vpn.example.net";
  cfg.WgSelf.DNS = "127.0.0.1, 127.0.0.2";
  return config::Encode(cfg);
}

struct CheckSite {
  explicit CheckSite(const std::string& config = CheckConfig()) : c(config) {
    testhttp::FakeHost(c);  // its wg is the real one: the private key reaches the device
    FakeCheckTools(c);
    cookie = c.LoginCookie("admin", "pw");
    WriteSwitch(kEth0Forwarding, "0");
  }
  ~CheckSite() {
    c.Post("/network", "action=stop", cookie);
    WriteSwitch(kEth0Forwarding, "1");
  }
  Console c;
  std::string cookie;
};

TEST(CheckPage, EachLineSaysWhatTheHostSaysAndForwardingIsFixedByItsButton) {
  CheckSite s;
  LoopbackDns dns;  // in the consoles' network namespace, made with the console
  ASSERT_TRUE(dns.ok());
  PutBin(s.c, "ruleset.json", Ruleset(""));
  PutBin(s.c, "ahosts-vpn.example.net", "198.51.100.9");
  ASSERT_EQ(s.c.Post("/network", "action=start", s.cookie).status, 303);
  // The start turned forwarding on; something on the board turned it off since.
  WriteSwitch(kEth0Forwarding, "0");
  testhttp::ClearCalls(s.c);

  auto r = s.c.Get("/check", s.cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<title>Self-check</title>"), std::string::npos);
  EXPECT_EQ(VerdictOf(Row(r.body, "tunnel")), "pass") << Row(r.body, "tunnel");
  EXPECT_NE(Row(r.body, "tunnel").find("wg0 is up and listens on UDP port 51820."), std::string::npos);
  std::string forwarding = Row(r.body, "forwarding");
  EXPECT_EQ(VerdictOf(forwarding), "fail") << forwarding;
  EXPECT_NE(forwarding.find("Forwarding is off on eth0"), std::string::npos) << forwarding;
  EXPECT_NE(forwarding.find("name=\"action\" value=\"forwarding\""), std::string::npos) << forwarding;
  EXPECT_EQ(VerdictOf(Row(r.body, "nat")), "fail") << Row(r.body, "nat");
  std::string drop = Row(r.body, "drop-1");
  EXPECT_EQ(VerdictOf(drop), "fail") << drop;
  EXPECT_NE(drop.find("table inet fw, chain input (nftables) drops incoming packets and accepts none for UDP port 51820"),
            std::string::npos) << drop;
  EXPECT_EQ(drop.find("<button"), std::string::npos) << "no button for another table";
  std::string name = Row(r.body, "public-name");
  EXPECT_EQ(VerdictOf(name), "fail") << name;
  EXPECT_NE(name.find("vpn.example.net resolves to 198.51.100.9, but the public address lookup sees 203.0.113.7."),
            std::string::npos) << name;
  EXPECT_EQ(VerdictOf(Row(r.body, "mtu")), "pass") << Row(r.body, "mtu");
  EXPECT_EQ(VerdictOf(Row(r.body, "dns-1")), "pass") << Row(r.body, "dns-1");
  EXPECT_EQ(VerdictOf(Row(r.body, "dns-2")), "fail") << Row(r.body, "dns-2");
  EXPECT_NE(Row(r.body, "dns-2").find("127.0.0.2 did not answer a query within 1 s: nothing answered, or it refused the query."),
            std::string::npos) << Row(r.body, "dns-2");
  EXPECT_EQ(VerdictOf(Row(r.body, "clock")), "pass") << Row(r.body, "clock");
  EXPECT_EQ(VerdictOf(Row(r.body, "peers")), "pass") << Row(r.body, "peers");
  EXPECT_NE(r.body.find("Forward UDP port 51820 on the home router to 10.0.0.5, the board&#39;s address on the home network, port 51820."),
            std::string::npos);
  // The tools are asked as the real ones are; a GET changes nothing.
  EXPECT_EQ(testhttp::CountCalls(s.c, "nft -j list ruleset"), 1u);
  EXPECT_EQ(testhttp::CountCalls(s.c, "getent ahosts vpn.example.net"), 1u);
  EXPECT_EQ(testhttp::CountCalls(s.c, "timedatectl show -p NTPSynchronized --value"), 1u);
  EXPECT_EQ(testhttp::CountCalls(s.c, "wg show wg0 listen-port"), 1u);
  EXPECT_EQ(ReadSwitch(kEth0Forwarding), "0");

  auto fixed = s.c.Post("/check", "action=forwarding", s.cookie);
  EXPECT_EQ(fixed.status, 303);
  EXPECT_EQ(fixed.Header("Location"), "/check");
  EXPECT_EQ(ReadSwitch(kEth0Forwarding), "1");
  EXPECT_NE(s.c.Log().find("self-check: forwarding turned on for eth0"), std::string::npos) << s.c.Log();

  PutBin(s.c, "ruleset.json", Ruleset(kAcceptAndNat));
  PutBin(s.c, "ahosts-vpn.example.net", "203.0.113.7");
  auto after = s.c.Get("/check", s.cookie);
  ASSERT_EQ(after.status, 200);
  for (const char* id : {"tunnel", "forwarding", "nat", "drops", "public-name", "mtu", "dns-1", "clock", "peers"}) {
    EXPECT_EQ(VerdictOf(Row(after.body, id)), "pass") << Row(after.body, id);
  }
  EXPECT_EQ(after.body.find("value=\"forwarding\""), std::string::npos);
}

TEST(CheckPage, TheStoppedTunnelFailsAndTheFixIsBehindTheGuards) {
  CheckSite s;
  PutBin(s.c, "ruleset.json", Ruleset(kAcceptAndNat));
  auto r = s.c.Get("/check", s.cookie);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(VerdictOf(Row(r.body, "tunnel")), "fail");
  EXPECT_NE(Row(r.body, "tunnel").find("There is no WireGuard device wg0."), std::string::npos);
  EXPECT_EQ(VerdictOf(Row(r.body, "mtu")), "warn");
  EXPECT_NE(Row(r.body, "public-name").find("vpn.example.net does not resolve through the board&#39;s resolver (no such name)."),
            std::string::npos) << Row(r.body, "public-name");
  // No session: to the login, nothing switched. Another site's form: 403.
  auto anonymous = s.c.Post("/check", "action=forwarding");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.Header("Location"), "/login");
  auto crossSite = s.c.Do(Call{"POST", "/check", s.cookie, "action=forwarding", {{"Origin", "http://evil.example"}}, {}});
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_EQ(ReadSwitch(kEth0Forwarding), "0");
  // A body past the form limit is refused on its header.
  auto large = s.c.Post("/check", "action=forwarding&x=" + std::string(70 * 1024, 'a'), s.cookie);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(ReadSwitch(kEth0Forwarding), "0");
  // The dashboard links here, beside the tunnel's state.
  auto dash = s.c.Get("/network", s.cookie);
  EXPECT_NE(dash.body.find("<a href=\"/check\" id=\"self-check\""), std::string::npos);
}

// A peer over its quota is off the device, and the line passes; put on by
// hand, the device lets it through, and the line fails naming it.
TEST(CheckPage, APeerOverItsQuotaThatTheDeviceCarriesFails) {
  config::Config cfg = config::Decode(CheckConfig(), nullptr);
  config::WgPeer phone;
  phone.ID = config::NewID();
  phone.Name = "Phone";
  phone.Enabled = true;
  phone.Address = "10.6.0.2";
  phone.AllowedIPs = "10.6.0.2/32";
  phone.PublicKey = config::NewKeyPair()->PublicKey;
  phone.Quota = "2 MB";
  cfg.WgPeers = {phone};
  cfg.WgPeersNull = false;
  CheckSite s(config::Encode(cfg));
  ASSERT_TRUE(s.c.Terminate(std::chrono::seconds(10)));
  traffic::TrafficState state;
  int64_t today = traffic::DayNumber(lib::Time::Now());
  state[phone.ID] = traffic::PeerTraffic{phone.PublicKey, 2'000'000, 1'000'000, 0, 0, {{today, 2'000'000, 1'000'000}}};
  ASSERT_TRUE(testing_support::WriteFile((s.c.Dir() / "tarnvel-traffic.state").string(), *traffic::EncodeTraffic(state),
                                         0600));
  s.c.Restart();
  s.cookie = s.c.LoginCookie("admin", "pw");
  PutBin(s.c, "ruleset.json", Ruleset(kAcceptAndNat));
  ASSERT_EQ(s.c.Post("/network", "action=start", s.cookie).status, 303);
  std::string off = Row(s.c.Get("/check", s.cookie).body, "quota");
  EXPECT_EQ(VerdictOf(off), "pass") << off;
  EXPECT_NE(off.find("No peer over its quota is on wg0."), std::string::npos) << off;
  ASSERT_TRUE(s.c.InConsoleMounts("wg set wg0 peer '" + phone.PublicKey + "' allowed-ips 10.6.0.2/32"));
  std::string on = Row(s.c.Get("/check", s.cookie).body, "quota");
  EXPECT_EQ(VerdictOf(on), "fail") << on;
  EXPECT_NE(on.find("Phone is over its quota and still on wg0, which lets the traffic through."), std::string::npos) << on;
}

}  // namespace
