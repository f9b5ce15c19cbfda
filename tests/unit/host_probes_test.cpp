// Host probes against recording fakes of ip, curl and sysctl.
#include "internal/tools/host_probes.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "fake_host.h"
#include "internal/tools/string_slice_utils.h"

namespace {

using testing_host::FakeTools;
using testing_host::LogCapture;
using Lines = std::vector<std::string>;

class HostProbesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no probe runs without the isolation.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
  }
  FakeTools fakes;
};

TEST_F(HostProbesTest, DefaultRouteWordsAndMtu) {
  struct Case {
    std::string route;  // printed by "ip route get 8.8.8.8"
    std::string device, ip, mtu;
    // Whether a device name was found, and so whether "ip addr" is run to look up its MTU.
    bool queriesDevice;
  };
  // The route is split at spaces and read by position: in the first case word 4, counted from 0,
  // is eth0 and word 6 is 10.0.0.5. A route that ends too early gives an empty string for the
  // missing word, and without a device the MTU is empty as well.
  const Case cases[] = {
      {"8.8.8.8 via 10.0.0.1 dev eth0 src 10.0.0.5 uid 0\n    cache\n", "eth0", "10.0.0.5", "1500", true},
      {"8.8.8.8 dev ppp0 src 100.64.0.9 uid 0\n", "100.64.0.9", "0\n", "", true},  // fixed positions
      {"8.8.8.8 via 10.0.0.1 dev eth0", "eth0", "", "1500", true},
      {"8.8.8.8 via 10.0.0.1 dev", "", "", "", false},
      {"", "", "", "", false},
  };
  for (const Case& c : cases) {
    // Fresh fakes for each route, so that the count of "ip addr" calls below starts from zero.
    FakeTools local;
    // The fake answers only these exact arguments and prints nothing for others. The route is
    // pasted between single quotes, so a case must not contain one.
    local.Add("ip", "case \"$*\" in 'route get 8.8.8.8') printf '%s' '" + c.route +
                        "';; 'addr show eth0') printf '2: eth0: <UP> mtu 1500 qdisc noqueue\\n    link/ether\\n';; esac");
    EXPECT_EQ(tools::GetDefaultDevice(), c.device) << c.route;
    EXPECT_EQ(tools::GetDefaultIP(), c.ip) << c.route;
    EXPECT_EQ(tools::GetDefaultMTU(), c.mtu) << c.route;
    // One call in all for the three probes: the device and address come from the route alone.
    EXPECT_EQ(local.CallsOf("ip [addr]").size(), c.queriesDevice ? 1u : 0u) << c.route;
  }
}

TEST_F(HostProbesTest, MtuWordPicking) {
  struct Case {
    std::string addr;
    std::string mtu;
  };
  // Here tabs and runs of spaces separate words, and "mtu" must match in lower case, so "MTU 1500
  // mtu 1400" gives 1400. The value is the word after it, or empty if there is none.
  const Case cases[] = {
      {"2: eth0: <UP>\tmtu\t9000  qdisc\n", "9000"},
      {"2: eth0: <UP> qdisc noqueue\n", ""},
      {"2: eth0: <UP> mtu", ""},
      {"2: eth0: <UP> MTU 1500 mtu 1400\n", "1400"},
  };
  for (const Case& c : cases) {
    // The case text is used as printf's format, so it must not contain a percent sign or a single
    // quote.
    fakes.Add("ip", "case \"$1\" in route) echo '8.8.8.8 via 1.1.1.1 dev eth0 src 2.2.2.2';; addr) printf '" +
                        c.addr + "';; esac");
    EXPECT_EQ(tools::GetDefaultMTU(), c.mtu) << c.addr;
  }
}

TEST_F(HostProbesTest, ForwardingReadsExactlyOne) {
  struct Case {
    std::string script;
    bool enabled;
    Lines log;
  };
  // Only the single byte 1 counts as enabled; "1" with a newline does not, as sysctl -b prints the
  // value without one. A failing command logs its command line and its exit status and reads as
  // disabled.
  const Case cases[] = {
      {"#!/bin/sh\nprintf 1\n", true, {}},
      {"#!/bin/sh\nprintf 0\n", false, {}},
      {"#!/bin/sh\necho 1\n", false, {}},
      {"#!/bin/sh\nexit 255\n", false, {"/usr/sbin/sysctl -b net.ipv4.ip_forward\n", "exit status 255\n"}},
  };
  for (const Case& c : cases) {
    testing_host::WriteFile(fakes.Path("sysctl"), c.script, 0755);
    // The probe runs sysctl by its absolute path, so the fake has to be put over that very file; a
    // fake found through PATH would not be used.
    testing_host::BindOver bind(fakes.Path("sysctl"), "/usr/sbin/sysctl");
    ASSERT_TRUE(bind.ok());
    LogCapture log;
    EXPECT_EQ(tools::IsIpForwardingEnabled(), c.enabled) << c.script;
    EXPECT_EQ(log.Entries(), c.log) << c.script;
  }
}

TEST_F(HostProbesTest, ForwardingWithoutSysctlLogsTwoEntries) {
  // Mode 0644 makes the file impossible to execute, so the command fails to start instead of
  // exiting with a status.
  testing_host::WriteFile(fakes.Path("sysctl"), "not a program", 0644);
  testing_host::BindOver bind(fakes.Path("sysctl"), "/usr/sbin/sysctl");
  ASSERT_TRUE(bind.ok());
  LogCapture log;
  EXPECT_FALSE(tools::IsIpForwardingEnabled());
  // The size is asserted first because the entry is then read by index. The second entry's wording
  // is left open.
  ASSERT_EQ(log.Entries().size(), 2u);
  EXPECT_EQ(log.Entries()[0], "/usr/sbin/sysctl -b net.ipv4.ip_forward\n");
}

TEST_F(HostProbesTest, PublicIPAsAnswered) {
  fakes.Add("curl", "printf '203.0.113.7\\n'");
  // The answer is returned as curl printed it, with its newline; a failing curl gives an empty
  // string.
  EXPECT_EQ(tools::GetPublicIP(), "203.0.113.7\n");
  EXPECT_EQ(fakes.Calls(), Lines{"curl [" + std::string(config::PublicIPURL) + "]"});
  fakes.Add("curl", "exit 6");
  EXPECT_EQ(tools::GetPublicIP(), "");
}

// Elements are compared whole and by case, so "mtu " with its space is a different word from
// "mtu". GetSliceField returns the element after the match: "mtu" is at 1, so it gives "1500",
// while "mtu " is last and gives an empty string.
TEST(StringSliceUtils, FindsWholeElements) {
  Lines words{"a", "mtu", "1500", "Mtu", "mtu "};
  EXPECT_EQ(tools::InSlice(words, "mtu"), 1);
  EXPECT_EQ(tools::InSlice(words, "MTU"), -1);
  EXPECT_EQ(tools::GetSliceField(words, "mtu"), "1500");
  EXPECT_EQ(tools::GetSliceField(words, "mtu "), "");
  EXPECT_EQ(tools::GetSliceField(words, "x"), "");
  EXPECT_EQ(tools::InSlice({}, ""), -1);
}

}  // namespace
