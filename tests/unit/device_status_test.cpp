// Status readers against recording fakes of wg, ip and journalctl, the
// running state against real WireGuard devices, and the rounding of
// handshake ages.
#include "internal/device/status.h"
#include "internal/host/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "lib/process/process.h"
#include "tests/support/fake_host.h"

namespace {

using testing_host::FakeTools;
using testing_host::LogCapture;
using Lines = std::vector<std::string>;

TEST(WgStatus, HandshakeAgeRoundsToWholeSeconds) {
  const lib::Time now(1700000100, 0, 0);
  struct Case {
    lib::Time then;
    int64_t ago;
  };
  const Case cases[] = {
      {lib::Time(1700000010, 500000000, 0), 90'000'000'000},  // 89.5 s
      {lib::Time(1700000010, 600000000, 0), 89'000'000'000},  // 89.4 s
      {lib::Time(1700000100, 0, 3600), 0},
      {lib::Time(1700000100, 500000000, 0), -1'000'000'000},  // half a second ahead
      {lib::Time(1700000100, 400000000, 0), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(device::RoundedAgo(c.then, now), c.ago) << c.then.String();
}

// Online while the last handshake is under three minutes old; never without one.
TEST(WgStatus, OnlineWhileTheHandshakeIsRecent) {
  const lib::Time now(1700000300, 0, 0);
  struct Case {
    lib::Time handshake;
    bool online;
  } cases[] = {
      {lib::Time(1700000290, 0, 0), true},
      {lib::Time(1700000120, 1, 0), true},   // just under 180 s
      {lib::Time(1700000120, 0, 0), false},  // 180 s
      {lib::Time(1699990000, 0, 0), false},
      {lib::Time(), false},                  // never
  };
  for (const Case& c : cases) {
    lib::wgctrl::Device dev{"wg0", {lib::wgctrl::Peer{{}, c.handshake, 1, 2}}};
    auto cache = device::GetWGCache(device::WgDevices{dev}, now);
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.begin()->second.Online, c.online) << c.handshake.String();
  }
}

TEST(WgStatus, NoDevicesGivesAnEmptyMap) {
  std::string why;
  ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;  // a private, empty /run
  EXPECT_TRUE(device::GetWGCache().empty());
}

class WgStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
  }
  FakeTools fakes;
};

TEST_F(WgStatusTest, Show) {
  struct Case {
    std::string body;
    std::string show;
  };
  const Case cases[] = {
      {"echo 'interface: wg0'", "interface: wg0\n"},
      {"", ""},                                  // succeeds without output
      {"echo 'interface: wg0'; exit 1", ""},     // partial output, then failure
      {"echo 'Unable to access interface: No such device' >&2; exit 1", ""},
      // the size of a device of the largest configuration, past the usual capture cap
      {"head -c 6000000 /dev/zero | tr '\\0' x", std::string(6'000'000, 'x')},
  };
  for (const Case& c : cases) {
    fakes.Answers("wg", {{"show wg0", c.body}});
    EXPECT_EQ(device::WgShow("wg0").value_or(""), c.show) << c.body.substr(0, 100);
  }
  EXPECT_EQ(fakes.CallsOf("wg")[0], "wg [show] [wg0]");
}

// Whether the interface runs, against the real wg and wireguard-go in a
// network namespace (and the private /run) of the test's own.
TEST(WgRunning, OnlyAWireGuardDeviceOfThatName) {
  std::string why;
  ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
  auto running = [](const std::string& iface) { return device::IsWgRunning(device::ReadWgDevices(), iface); };
  auto wgShows = [](const std::string& name) {
    return lib::process::Run({"/usr/bin/wg", "show", name}, lib::process::Output::Discard).ok();
  };
  bool ran = testing_host::InNetworkNamespace("tun9", [&] {
    EXPECT_FALSE(running("wg0"));  // no such link
    EXPECT_FALSE(wgShows("wg0"));

    bool ok = false;
    testing_host::RealIp({"link", "add", "wg0", "type", "veth", "peer", "name", "wg0peer"}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(running("wg0"));  // a link of that name, not WireGuard
    EXPECT_FALSE(wgShows("wg0"));
    testing_host::RealIp({"link", "delete", "wg0"}, &ok);
    ASSERT_TRUE(ok);

    testing_host::Child daemon({"/usr/bin/wireguard-go", "-f", "wg0"}, "/");
    for (int i = 0; i < 500 && !testing_host::Exists("/var/run/wireguard/wg0.sock"); ++i) ::usleep(10000);
    ASSERT_TRUE(testing_host::Exists("/var/run/wireguard/wg0.sock")) << daemon.err();
    EXPECT_TRUE(running("wg0"));
    EXPECT_TRUE(wgShows("wg0"));
    EXPECT_FALSE(running("wg1"));
    EXPECT_FALSE(wgShows("wg1"));
    daemon.Signal(SIGTERM);
    daemon.Wait();
  }, &why);
  ASSERT_TRUE(ran) << why;
}

TEST_F(WgStatusTest, RouteTable) {
  fakes.Answers("ip", {{"route show", "echo 'default via 10.0.0.1 dev eth0'"}});
  EXPECT_EQ(device::IpRoute().value_or(""), "default via 10.0.0.1 dev eth0\n");
  EXPECT_EQ(fakes.Calls(), Lines{"ip [route] [show]"});
  fakes.Answers("ip", {{"route show", "echo 'Cannot open netlink socket: Operation not permitted' >&2; exit 1"}});
  EXPECT_FALSE(device::IpRoute());
}

TEST_F(WgStatusTest, JournalAndItsFailure) {
  fakes.Answers("journalctl", {{"-re -n 1024 -u tarnvel", "echo 'Dec 14 tarnvel[1]: started'"}});
  LogCapture log;
  EXPECT_EQ(host::WgLog(), "Dec 14 tarnvel[1]: started\n");
  EXPECT_EQ(fakes.Calls(), Lines{"journalctl [-re] [-n] [1024] [-u] [tarnvel]"});
  EXPECT_TRUE(log.Entries().empty());

  FakeTools none;  // journalctl missing
  EXPECT_EQ(host::WgLog(), "");
  Lines entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "journalctl -re -n 1024 -u tarnvel \n");
  EXPECT_NE(entries[1].find("journalctl"), std::string::npos);
}

}  // namespace
