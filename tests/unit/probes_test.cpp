// Host probes: the route and forwarding facts against the real kernel and ip
// in network namespaces of the test's own, the public address against a
// recording fake of curl.
#include "internal/host/probes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/settings.h"
#include "lib/process/process.h"
#include "tests/support/fake_host.h"

namespace {

using testing_host::FakeTools;
using testing_host::LogCapture;
using Lines = std::vector<std::string>;

// Compares the host probes' answers with what the real ip and sysctl print inside network
// namespaces, and with fixed expected values. Namespace bodies run as callbacks and the test then
// checks the returned bool, with the reason for a failure in why. Where a test needs contents the
// kernel would not write, a file is bound over the proc entry the probe reads. The public-address
// tests script the fake curl by its arguments and look only at what the probe makes of its output
// and exit status.
class HostProbesTest : public ::testing::Test {
 protected:
  // GoogleTest skips the test body after a fatal failure here, so no test runs against host files
  // that were not isolated.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
  }
  // GoogleTest makes a new fixture object for each test, so this is built before SetUp runs and
  // destroyed after the test body.
  FakeTools fakes;
};

// The route facts against the real ip in a namespace of the test's own.
TEST_F(HostProbesTest, DefaultRouteDeviceAddressAndMtu) {
  struct Case {
    const char* what;
    std::vector<Lines> setup;  // ip commands after the link pair is made
    // An empty string means no answer: without a route all three probes must return "".
    std::string device, ip, mtu;
  };
  const Case cases[] = {
      {"via a gateway", {{"route", "add", "default", "via", "10.0.0.1"}}, "eth0", "10.0.0.5", "1500"},
      // "8.8.8.8 dev eth0 src 10.0.0.5": no gateway words before the device.
      {"direct, no gateway", {{"route", "add", "default", "dev", "eth0"}}, "eth0", "10.0.0.5", "1500"},
      {"changed MTU",
       {{"link", "set", "eth0", "mtu", "1400"}, {"route", "add", "default", "via", "10.0.0.1"}},
       "eth0", "10.0.0.5", "1400"},
      {"no route", {}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    // A failed ASSERT inside the callback leaves the callback only, not the test. The locals are
    // captured by reference, so why is filled for the check after the call.
    bool ran = testing_host::InNetworkNamespace("tun9", [&] {
      ASSERT_TRUE(testing_host::AddLinkPair(&why) && testing_host::RealIpAll(c.setup, &why)) << why;
      std::string route = testing_host::RealIp({"route", "get", "8.8.8.8"});
      std::string device = testing_host::WordAfter(route, "dev");
      // Without a route there is no device to ask ip about, so link stays empty and the MTU is
      // compared with a word looked up in empty text.
      std::string link = device.empty() ? "" : testing_host::RealIp({"addr", "show", device});
      // Opened after the set-up, so what it holds was logged while the probes ran.
      LogCapture log;
      EXPECT_EQ(host::GetDefaultDevice(), device) << route;
      EXPECT_EQ(host::GetDefaultIP(), testing_host::WordAfter(route, "src")) << route;
      EXPECT_EQ(host::GetDefaultMTU(), testing_host::WordAfter(link, "mtu")) << link;
      // The fixed values catch what the comparison with ip cannot: both sides being empty because
      // a set-up command had no effect.
      EXPECT_EQ(host::GetDefaultDevice(), c.device);
      EXPECT_EQ(host::GetDefaultIP(), c.ip);
      EXPECT_EQ(host::GetDefaultMTU(), c.mtu);
      EXPECT_EQ(log.Entries(), Lines{});  // no route is no failure
      EXPECT_EQ(fakes.Calls(), Lines{});  // and no tool is run
    }, &why);
    ASSERT_TRUE(ran) << why;
  }
}

// The host's networks and its way out, read from the kernel: the tunnel's
// own interface and a default route into it are not the board's.
TEST_F(HostProbesTest, HostNetworksAndTheWayOut) {
  using Nets = std::vector<std::pair<std::string, std::string>>;
  // Sorted so that the kernel's order does not matter; duplicates are kept, which the count
  // further down relies on.
  auto pairs = [](const std::vector<net::HostNetwork>& nets) {
    Nets out;
    for (const auto& n : nets) out.emplace_back(n.prefix, n.device);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::string why;
  bool ran = testing_host::InNetworkNamespace("tun9", [&] {
    // Of two default routes the kernel prefers the lower metric, so tun9 at 50 beats eth0 at 600.
    // The uplink must still come out as eth0.
    ASSERT_TRUE(testing_host::AddLinkPair(&why) &&
                testing_host::RealIpAll({{"address", "add", "10.6.0.1/24", "dev", "tun9"},
                                         {"address", "add", "192.168.7.1/24", "dev", "eth1"},
                                         {"route", "add", "default", "via", "10.0.0.1", "metric", "600"},
                                         {"route", "add", "default", "dev", "tun9", "metric", "50"}},
                                        &why))
        << why;
    LogCapture log;
    net::HostNetworks host = host::GetHostNetworks("tun9");
    Nets own = pairs(host.own);
    // Only presence is asked for, so further networks in the list do not fail the test.
    for (const auto& want : Nets{{"10.0.0.0/24", "eth0"}, {"fd00::/64", "eth0"}, {"192.168.7.0/24", "eth1"},
                                 {"127.0.0.0/8", "lo"}, {"::1/128", "lo"}}) {
      EXPECT_NE(std::find(own.begin(), own.end(), want), own.end()) << want.first;
    }
    for (const auto& [prefix, device] : own) EXPECT_NE(device, "tun9") << prefix;
    EXPECT_EQ(std::count(own.begin(), own.end(), Nets::value_type{"10.0.0.0/24", "eth0"}), 1);
    Nets uplink = pairs(host.uplink);
    // This loop passes on an empty list; the search on the next line is what proves there is an
    // uplink.
    for (const auto& [prefix, device] : uplink) EXPECT_EQ(device, "eth0") << prefix;
    EXPECT_NE(std::find(uplink.begin(), uplink.end(), Nets::value_type{"10.0.0.0/24", "eth0"}), uplink.end());
    // Compared whole: the gateway appears as a /32, and the default route through tun9, which has
    // no gateway, adds nothing.
    EXPECT_EQ(pairs(host.gateways), (Nets{{"10.0.0.1/32", "eth0"}}));
    EXPECT_EQ(log.Entries(), Lines{});
    EXPECT_EQ(fakes.Calls(), Lines{});  // no tool is run
  }, &why);
  ASSERT_TRUE(ran) << why;
}

TEST_F(HostProbesTest, ForwardingMatchesSysctl) {
  std::string why;
  bool ran = testing_host::InNetworkNamespace("tun9", [&] {
    // Going 1, 0, 1 exercises switching off and on again, whatever value the namespace began with.
    for (const char* value : {"1", "0", "1"}) {
      auto set = lib::process::Run({"/usr/sbin/sysctl", "-q", "-w", std::string("net.ipv4.ip_forward=") + value},
                                   lib::process::Output::Combined);
      ASSERT_TRUE(set.ok()) << set.output;
      // With -b sysctl prints the value without a newline, so the output compares directly with
      // "1".
      auto shown = lib::process::Run({"/usr/sbin/sysctl", "-b", "net.ipv4.ip_forward"}, lib::process::Output::Stdout);
      ASSERT_TRUE(shown.ok());
      EXPECT_EQ(shown.output, value);
      EXPECT_EQ(host::IsIpForwardingEnabled(), shown.output == "1") << value;
    }
  }, &why);
  ASSERT_TRUE(ran) << why;
}

TEST_F(HostProbesTest, ForwardingReadsExactlyOne) {
  struct Case {
    std::string text;
    bool enabled;
  };
  // "11\n" would pass a check of the first character and "1\n1\n" a check of the first line; "1"
  // without its newline counts as off too.
  const Case cases[] = {{"1\n", true}, {"0\n", false}, {"1", false}, {"11\n", false}, {"", false}, {"1\n1\n", false}};
  std::string file = std::string(testing_host::kScratch) + "/ip_forward";
  for (const Case& c : cases) {
    ASSERT_TRUE(testing_host::WriteFile(file, c.text));
    testing_host::BindOver bind(file, "/proc/sys/net/ipv4/ip_forward");
    ASSERT_TRUE(bind.ok());
    LogCapture log;
    EXPECT_EQ(host::IsIpForwardingEnabled(), c.enabled) << c.text;
    EXPECT_EQ(log.Entries(), Lines{}) << c.text;
  }
}

TEST_F(HostProbesTest, ForwardingUnreadableLogsOnceAndIsOff) {
  // /proc/self/mem can be opened, but a read at offset 0 meets an unmapped address, so the failure
  // comes from the read and not the open.
  testing_host::BindOver bind("/proc/self/mem", "/proc/sys/net/ipv4/ip_forward");  // reads fail
  ASSERT_TRUE(bind.ok());
  // Each call gets its own capture: the failure is logged once per call, not once per process.
  for (int call = 1; call <= 2; ++call) {
    LogCapture log;
    EXPECT_FALSE(host::IsIpForwardingEnabled());
    ASSERT_EQ(log.Entries().size(), 1u) << call;
    EXPECT_TRUE(log.Entries()[0].starts_with("read /proc/sys/net/ipv4/ip_forward: ")) << log.Entries()[0];
  }
}

// Only an IP address of the family asked is an answer: an error page or a
// captive portal's page (which -f turns into a failure when its status says
// so) is none.
TEST_F(HostProbesTest, PublicIPOnlyWhenTheAnswerIsAnAddressOfTheFamily) {
  struct Case {
    int family;
    // A shell command the fake curl runs; its output and exit status are what the probe sees.
    const char* body;
    const char* want;
  } cases[] = {
      {4, "printf '203.0.113.7\\n'", "203.0.113.7"},
      {6, "printf '2001:db8::7'", "2001:db8::7"},
      {4, "printf '2001:db8::7'", ""},  // not what was asked
      {6, "printf '203.0.113.7'", ""},
      {4, "printf '<html><body>Sign in to the Wi-Fi</body></html>'", ""},
      {4, "printf '203.0.113.7 extra'", ""},
      {4, "head -c 300000 /dev/zero | tr '\\0' '7'", ""},  // a huge answer is no answer
      {4, "echo 'curl: (22) The requested URL returned error: 503' >&2; exit 22", ""},
      {6, "echo 'curl: (7) Failed to connect to tarnvel.invalid port 443' >&2; exit 7", ""},
  };
  const std::string url(config::PublicIPURL);
  for (const Case& c : cases) {
    fakes.Answers("curl", {{(c.family == 6 ? "-6 -fsS " : "-4 -fsS ") + url, c.body}});
    EXPECT_EQ(host::GetPublicIP(c.family), c.want) << c.body;
  }
  // The first recorded call belongs to the first row, family 4. The brackets mark where each
  // argument begins and ends.
  EXPECT_EQ(fakes.Calls().front(), "curl [-4] [-fsS] [" + url + "]");
}

TEST_F(HostProbesTest, PublicAddressesInBothFamilies) {
  const std::string url(config::PublicIPURL);
  fakes.Answers("curl", {{"-4 -fsS " + url, "printf 203.0.113.7"}, {"-6 -fsS " + url, "printf 2001:db8:60::99"}});
  EXPECT_EQ(host::GetPublicAddresses(), (host::PublicAddresses{"203.0.113.7", "2001:db8:60::99"}));
  // A failed IPv6 lookup must leave the IPv4 answer in place. In the shell text, '\'' closes the
  // quote, adds an apostrophe and opens it again.
  fakes.Answers("curl", {{"-4 -fsS " + url, "printf 203.0.113.7"},
                         {"-6 -fsS " + url, "echo 'curl: (7) Couldn'\\''t connect to server' >&2; exit 7"}});
  EXPECT_EQ(host::GetPublicAddresses(), (host::PublicAddresses{"203.0.113.7", ""}));
}

}  // namespace
