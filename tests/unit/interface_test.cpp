// Interface lifecycle against recording fakes of ip and wg, with the route to
// the outside a real one in a network namespace of the test's own.
#include "internal/device/interface.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/host/resolver.h"
#include "tests/support/fake_host.h"

namespace {

using testing_host::FakeTools;
using testing_host::LogCapture;
using Lines = std::vector<std::string>;

constexpr char kKey[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// How ip shows wg0: its line when it exists (after SetLink or "link add"),
// its complaint when it does not.
constexpr char kLinkShow[] =
    "if [ -e \"$REC.wg0\" ]; then\n"
    "  printf '5: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc noqueue state UNKNOWN mode DEFAULT "
    "group default qlen 1000\\n    link/none \\n'\n"
    "else echo 'Device \"wg0\" does not exist.' >&2; exit 1; fi";

// ip in which wg0 exists from "link add" (or SetLink) to "link delete", with
// the other changes the lifecycle makes on it.
std::vector<FakeTools::Answer> IpAnswers(const std::string& linkAdd = "touch \"$REC.wg0\"") {
  return {{"link show dev wg0", kLinkShow},
          {"link add dev wg0 type wireguard", linkAdd},
          {"link delete dev wg0", "rm \"$REC.wg0\""},
          {"address add dev wg0 *", ""},
          {"link set mtu * up dev wg0|link set up dev wg0", ""},
          {"-[46] -force -batch -", ""}};
}

void SetLink(const FakeTools& fakes, bool exists) {
  if (exists) {
    testing_host::WriteFile(fakes.record() + ".wg0", "");
  } else {
    ::unlink((fakes.record() + ".wg0").c_str());
  }
}

// wg as it takes the private key from its standard input: the fake's record
// holds what it read there, indented, after the call's line.
const std::vector<FakeTools::Answer> kWgAnswers = {{"set wg0 private-key /dev/stdin*", ""},
                                                   {"addconf wg0 /dev/stdin", ""}};

// What the key calls leave in the record, and that no key file is left.
void ExpectKeyOnStdin(const FakeTools& fakes, const std::string& call) {
  std::vector<std::string> all = fakes.Calls();
  auto at = std::find(all.begin(), all.end(), call);
  ASSERT_NE(at, all.end()) << call;
  ASSERT_NE(at + 1, all.end());
  EXPECT_EQ(*(at + 1), std::string("  ") + kKey);
  EXPECT_FALSE(testing_host::Exists("/etc/wireguard/self.key"));
  EXPECT_TRUE(std::filesystem::is_empty("/etc/wireguard"));
}


class WgToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
    // The host's route to the outside, read from the kernel: through eth0
    // (MTU 1500) in a network namespace of this test's own.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "network namespace";
    ASSERT_TRUE(testing_host::AddLinkPair(&why) &&
                testing_host::RealIpAll({{"route", "add", "default", "via", "10.0.0.1"}}, &why))
        << why;
    fakes.Answers("wg", kWgAnswers);
    host::InitDNSTool();  // none on this PATH
  }

  config::Config Cfg() {
    config::Config c;
    c.WgInterface = "wg0";
    c.WgSelf.Address = "192.168.99.1";
    c.WgSelf.ListenPort = "51820";
    c.WgSelf.PrivateKey = kKey;
    return c;
  }

  FakeTools fakes;
};

TEST_F(WgToolsTest, StartWithNoInterfaceLogsEachStepAndWritesNoKeyFile) {
  fakes.Answers("ip", IpAnswers());
  LogCapture log;
  device::WgStart(Cfg());
  EXPECT_EQ(log.Entries(), (Lines{"ip link show dev wg0\n", "ip link add dev wg0 type wireguard\n",
                                  "ip address add dev wg0 192.168.99.1\n",
                                  "ip link set mtu 1420 up dev wg0\n"}));
  const std::string call = "wg [set] [wg0] [private-key] [/dev/stdin] [listen-port] [51820]";
  EXPECT_EQ(fakes.CallsOf("wg"), (Lines{call}));
  ExpectKeyOnStdin(fakes, call);
  EXPECT_EQ(log.Text().find(kKey), std::string::npos);
}

// A server of both families: each address on the interface with the prefix
// length of its own client network, the IPv6 one by "ip -6 address".
TEST_F(WgToolsTest, StartGivesEachFamilyItsAddress) {
  std::vector<FakeTools::Answer> ip = IpAnswers();
  ip.push_back({"-6 address add dev wg0 *", ""});
  fakes.Answers("ip", ip);
  config::Config c = Cfg();
  c.NetworkCIDR = "192.168.99.0/24";
  c.NetworkCIDR6 = "fd12:3456:789a::/64";
  c.WgSelf.Address = "192.168.99.1, fd12:3456:789a::1";
  EXPECT_EQ(device::InterfaceAddress(c), "192.168.99.1/24, fd12:3456:789a::1/64");
  EXPECT_EQ(device::ConnectedNetwork(c), "192.168.99.0/24, fd12:3456:789a::/64");
  device::WgStart(c);
  EXPECT_EQ(fakes.CallsOf("ip [address]"), Lines{"ip [address] [add] [dev] [wg0] [192.168.99.1/24]"});
  EXPECT_EQ(fakes.CallsOf("ip [-6] [address]"), Lines{"ip [-6] [address] [add] [dev] [wg0] [fd12:3456:789a::1/64]"});
  c.WgSelf.Address = "192.168.99.1/24, 2001:db8::1";  // one outside the client network as it stands
  EXPECT_EQ(device::InterfaceAddress(c), "192.168.99.1/24, 2001:db8::1");
}

// The first device of a boot loads the kernel module, which a slow board
// takes seconds over: the add is waited for, not cut at the tools' limit.
TEST_F(WgToolsTest, AnAddThatLoadsTheModuleSlowlyIsWaitedFor) {
  fakes.Answers("ip", IpAnswers("sleep 6; touch \"$REC.wg0\""));
  LogCapture log;
  EXPECT_TRUE(device::WgInterfaceAdd("wg0"));
  EXPECT_TRUE(device::WgInterfaceExists("wg0"));
  EXPECT_EQ(log.Text().find("killed"), std::string::npos) << log.Text();
}

TEST_F(WgToolsTest, SelfAddVariants) {
  struct Case {
    std::string listenPort;
    std::string wgCall;
  };
  const Case cases[] = {
      {"", "wg [set] [wg0] [private-key] [/dev/stdin]"},
      {"51820", "wg [set] [wg0] [private-key] [/dev/stdin] [listen-port] [51820]"},
      {"51820 --help", "wg [set] [wg0] [private-key] [/dev/stdin] [listen-port] [51820 --help]"},
  };
  for (const Case& c : cases) {
    FakeTools local;
    local.Answers("ip", IpAnswers());
    SetLink(local, true);
    local.Answers("wg", kWgAnswers);
    config::WgPeer self = Cfg().WgSelf;
    self.ListenPort = c.listenPort;
    EXPECT_TRUE(device::WgSelfAdd("wg0", self));
    EXPECT_EQ(local.CallsOf("wg"), Lines{c.wgCall}) << c.listenPort;
    ExpectKeyOnStdin(local, c.wgCall);
  }
}

// The key never reaches a file: no folder for it is needed, and a failure
// is wg's own, logged and returned with what wg said, with nothing of the key
// in the log. (wg quotes the key file's first 44 characters when it refuses
// them, and exits with status 1.)
TEST_F(WgToolsTest, SelfAddFailureIsLoggedAndReturned) {
  fakes.Answers("ip", IpAnswers());
  SetLink(fakes, true);
  fakes.Answers("wg", {{"set wg0 *", R"(k=$(head -c 44); printf 'Key is not the correct length or format: `%s'"'"'\n' "$k" >&2
    exit 1)"}});
  ASSERT_EQ(::rmdir("/etc/wireguard"), 0);
  LogCapture log;
  std::string err = device::WgSelfAdd("wg0", Cfg().WgSelf).error().reason;
  ::mkdir("/etc/wireguard", 0700);
  EXPECT_EQ(err, "exit status 1: Key is not the correct length or format: (given)");
  EXPECT_EQ(log.Entries(),
            (Lines{"ip link show dev wg0\n", "exit status 1: Key is not the correct length or format: (given)\n"}));
  EXPECT_EQ(log.Text().find(kKey), std::string::npos);
}

// An empty key is no input at all, which wg reads as no key (as from an
// empty key file); a line with nothing but a line feed would be refused.
TEST_F(WgToolsTest, AnEmptyKeyIsAnEmptyInput) {
  config::WgPeer self = Cfg().WgSelf;
  self.PrivateKey.clear();
  EXPECT_TRUE(device::WgSelfSet("wg0", self, true, false));
  EXPECT_EQ(fakes.Calls(), (Lines{"wg [set] [wg0] [private-key] [/dev/stdin]"}));
}

// A port alone changes no key: nothing goes on wg's standard input.
TEST_F(WgToolsTest, SelfSetOfThePortAloneSendsNoKey) {
  fakes.Answers("wg", {{"set wg0 listen-port 51821", "if [ -n \"$(cat)\" ]; then echo 'stdin not empty' >&2; exit 1; fi"}});
  config::WgPeer self = Cfg().WgSelf;
  self.ListenPort = "51821";
  EXPECT_TRUE(device::WgSelfSet("wg0", self, false, true));
  EXPECT_EQ(fakes.Calls(), (Lines{"wg [set] [wg0] [listen-port] [51821]"}));
}

TEST_F(WgToolsTest, MtuFromTheDefaultDevice) {
  struct Case {
    std::vector<std::string> change;  // ip arguments run on the real link first
    std::string logged;
  };
  const Case cases[] = {
      {{}, "ip link set mtu 1420 up dev wg0\n"},
      {{"link", "set", "eth0", "mtu", "9000"}, "ip link set mtu 8920 up dev wg0\n"},
      {{"route", "delete", "default"}, "ip link set up dev wg0\n"},  // no default device
  };
  for (const Case& c : cases) {
    std::string why;
    if (!c.change.empty()) {
      ASSERT_TRUE(testing_host::RealIpAll({c.change}, &why)) << why;
    }
    fakes.Answers("ip", IpAnswers());
    LogCapture log;
    device::WgSetMTU("wg0");
    EXPECT_EQ(log.Entries(), Lines{c.logged}) << c.logged;
  }
}

TEST_F(WgToolsTest, PostUpLinesWithCarriageReturnsRunOneByOne) {
  fakes.Answers("ip", IpAnswers());
  SetLink(fakes, true);
  fakes.Answers("cmd", {{"one|two; three", "echo \"out $1\""}});
  config::Config c = Cfg();
  c.WgSelf.PostUp = "cmd one\r\ncmd two; three\r\n";
  LogCapture log;
  device::WgPostUp(c.WgSelf, std::chrono::steady_clock::now() + host::kHooksLimit);
  EXPECT_EQ(fakes.CallsOf("cmd"), (Lines{"cmd [one]", "cmd [two;] [three]"}));
  EXPECT_EQ(log.Entries(), (Lines{"out one\n", "out two;\n"}));
}

TEST_F(WgToolsTest, StopOnStoppedAndRunningTunnel) {
  for (bool running : {false, true}) {
    FakeTools local;
    local.Answers("ip", IpAnswers());
    SetLink(local, running);
    local.Answers("down", {{"now", ""}});
    config::Config c = Cfg();
    c.WgSelf.PreDown = "down now";
    LogCapture log;
    device::WgStop(c, std::chrono::steady_clock::now() + host::kHooksLimit);
    Lines expected{"ip link show dev wg0\n"};
    if (running) expected.push_back("ip link delete dev wg0\n");
    Lines entries = log.Entries();
    entries.erase(entries.begin());  // the PreDown output entry (empty)
    EXPECT_EQ(entries, expected) << running;
    EXPECT_EQ(local.CallsOf("down"), Lines{"down [now]"});
  }
}

// A resolver that cannot be switched at a start, or put back at a stop, is
// in the journal as a live change's failure is; without DNS servers there is
// nothing to say.
TEST_F(WgToolsTest, AResolverSwitchThatFailsIsLogged) {
  const std::string kNoTool = "no suitable DNS management tool found";  // none on this PATH
  for (const std::string dns : {"", "1.1.1.1"}) {
    FakeTools local;
    local.Answers("ip", IpAnswers());
    local.Answers("wg", kWgAnswers);
    SetLink(local, true);
    config::Config c = Cfg();
    c.WgSelf.DNS = dns;
    LogCapture log;
    device::WgStart(c);
    device::WgStop(c, std::chrono::steady_clock::now() + host::kHooksLimit);
    const std::string text = log.Text();
    EXPECT_EQ(text.find("Could not apply to wg0: DNS 1.1.1.1: " + kNoTool + "\n") != std::string::npos, !dns.empty())
        << text;
    EXPECT_EQ(text.find("Could not apply to wg0: DNS restored: " + kNoTool + "\n") != std::string::npos, !dns.empty())
        << text;
  }
}

// A disabled peer stays off the device: on it, it could still come in.
TEST_F(WgToolsTest, StartPutsTheEnabledPeersOnTheDeviceAndDeletesTheRoutesOfDisabledOnes) {
  fakes.Answers("ip", IpAnswers());
  SetLink(fakes, true);
  config::Config c = Cfg();
  config::WgPeer on, off;
  on.PublicKey = "ON";
  on.Enabled = true;
  on.AllowedIPs = "10.8.0.2/32";
  off.PublicKey = "OFF";
  off.AllowedIPs = "10.8.0.3/32";
  c.WgPeers = {on, off};
  device::WgStart(c);
  // The server's key, then the enabled peer in the one batch of the device,
  // then the routes' batch.
  EXPECT_EQ(fakes.CallsOf("wg [addconf]"), Lines{"wg [addconf] [wg0] [/dev/stdin]"});
  EXPECT_EQ(fakes.CallsOf("  "), (Lines{std::string("  ") + kKey, "  [Peer]", "  PublicKey = ON", "  AllowedIPs = 10.8.0.2/32",
                                        "  route add 10.8.0.2/32 dev wg0", "  route del 10.8.0.3/32 dev wg0"}));
  EXPECT_EQ(fakes.CallsOf("ip [-4]"), Lines{"ip [-4] [-force] [-batch] [-]"});
}

TEST_F(WgToolsTest, AddressTypedWithSpacesStaysOneArgument) {
  fakes.Answers("ip", IpAnswers());
  SetLink(fakes, true);
  device::WgSetAddress("wg0", "10.0.0.1/24 label x");
  EXPECT_EQ(fakes.CallsOf("ip [address]"),
            Lines{"ip [address] [add] [dev] [wg0] [10.0.0.1/24 label x]"});
}

}  // namespace
