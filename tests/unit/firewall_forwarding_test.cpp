// The per-interface forwarding switches, on a folder laid out as
// /proc/sys/net/ipv4/conf (never the host's): only switches that were off
// are turned on, each recorded before it changes; the put-back restores
// exactly those, leaves one changed since by someone else, and a second start
// keeps the first value recorded, as after a crash.
#include "internal/firewall/forwarding.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tarnvel-fwd-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (auto [iface, value] :
         {std::pair{"wg0", "0"}, {"eth0", "0"}, {"docker0", "1"}, {"eth1", "1"}, {"all", "0"}}) {
      fs::create_directories(root_ / iface);
      WriteFile(root_ / iface / "forwarding", std::string(value) + "\n", 0644);
    }
    mark_ = (root_ / "run" / "forwarding").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Switch(const std::string& iface) { return ReadFile(root_ / iface / "forwarding"); }
  std::string Root() { return root_.string(); }

  fs::path root_;
  std::string mark_;
};

TEST_F(Forwarding, OnlyWhatWasOffIsTurnedOnAndPutBack) {
  auto changed = firewall::TurnOnForwarding({"wg0", "eth1"}, Root(), mark_);
  ASSERT_TRUE(changed.has_value()) << changed.error().reason;
  EXPECT_EQ(*changed, std::vector<std::string>{"wg0"});
  EXPECT_EQ(Switch("wg0"), "1\n");
  EXPECT_NE(ReadFile(mark_).find("wg0 0\n"), std::string::npos);
  EXPECT_EQ(ReadFile(mark_).find("eth1"), std::string::npos);
  EXPECT_EQ(firewall::PutBackForwarding(Root(), mark_), std::vector<std::string>{"wg0"});
  EXPECT_EQ(Switch("wg0"), "0\n");
  EXPECT_EQ(Switch("eth1"), "1\n");
  EXPECT_FALSE(fs::exists(mark_));
  EXPECT_EQ(Switch("docker0"), "1\n");
}

TEST_F(Forwarding, AStartAfterACrashKeepsTheFirstRecord) {
  ASSERT_TRUE(firewall::TurnOnForwarding({"wg0", "eth0"}, Root(), mark_).has_value());
  // The console died; the next start finds both on and records nothing new.
  auto again = firewall::TurnOnForwarding({"wg0", "eth0"}, Root(), mark_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(firewall::PutBackForwarding(Root(), mark_), (std::vector<std::string>{"wg0", "eth0"}));
  EXPECT_EQ(Switch("eth0"), "0\n");
}

TEST_F(Forwarding, PutBackLeavesWhatOthersChangedOrRemoved) {
  ASSERT_TRUE(firewall::TurnOnForwarding({"wg0", "eth0"}, Root(), mark_).has_value());
  WriteFile(root_ / "eth0" / "forwarding", "0\n", 0644);  // someone turned it off already
  fs::remove_all(root_ / "wg0");                          // the interface is gone
  EXPECT_TRUE(firewall::PutBackForwarding(Root(), mark_).empty());
  EXPECT_EQ(Switch("eth0"), "0\n");
  // Nothing recorded: nothing put back, no failure.
  EXPECT_TRUE(firewall::PutBackForwarding(Root(), mark_).empty());
}

TEST_F(Forwarding, TheGlobalSwitchTurnedOnSinceKeepsThemOn) {
  ASSERT_TRUE(firewall::TurnOnForwarding({"wg0", "eth0"}, Root(), mark_).has_value());
  WriteFile(root_ / "all" / "forwarding", "1\n", 0644);  // as writing ip_forward=1 does
  EXPECT_TRUE(firewall::PutBackForwarding(Root(), mark_).empty());
  EXPECT_EQ(Switch("eth0"), "1\n");
  EXPECT_FALSE(fs::exists(mark_));
}

TEST_F(Forwarding, RefusesWhatItCannotUse) {
  auto bad = firewall::TurnOnForwarding({"../eth0"}, Root(), mark_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().reason, "forwarding: unusable interface name");
  auto missing = firewall::TurnOnForwarding({"wg7"}, Root(), mark_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().reason.find("forwarding on wg7: read "), std::string::npos) << missing.error().reason;
}

TEST_F(Forwarding, AMarkOfAnEarlierBootNamesNothing) {
  fs::create_directories(fs::path(mark_).parent_path());
  WriteFile(mark_, "eth0 0\nboot 00000000-0000-0000-0000-000000000000\n", 0600);
  WriteFile(root_ / "eth0" / "forwarding", "1\n", 0644);
  EXPECT_TRUE(firewall::PutBackForwarding(Root(), mark_).empty());
  EXPECT_EQ(Switch("eth0"), "1\n");
  EXPECT_FALSE(fs::exists(mark_));
}

// IPv6 on a folder laid out as /proc/sys/net/ipv6/conf: the uplinks' and the
// default's accept_ra of 1 become 2 before the global switch goes on, each
// recorded first; the put-back restores what is still as the console left it.
class Forwarding6 : public Forwarding {
 protected:
  void SetUp() override {
    Forwarding::SetUp();
    for (auto [iface, ra] : {std::pair{"wg0", "1"}, {"eth0", "1"}, {"wlan0", "1"}, {"eth1", "0"}, {"all", "1"},
                             {"default", "1"}}) {
      fs::create_directories(root_ / iface);
      WriteFile(root_ / iface / "accept_ra", std::string(ra) + "\n", 0644);
    }
    mark_ += "6";
  }
  std::string Ra(const std::string& iface) { return ReadFile(root_ / iface / "accept_ra"); }
};

TEST_F(Forwarding6, RouterAdvertisementsKeptOnTheUplinksThenForwardingOn) {
  auto done = firewall::TurnOnForwarding6({"eth0", "eth1"}, Root(), mark_);
  ASSERT_TRUE(done.has_value()) << done.error().reason;
  EXPECT_EQ(*done, (firewall::Forwarding6{true, {"eth0"}}));
  EXPECT_EQ(Switch("all"), "1\n");
  EXPECT_EQ(Ra("eth0"), "2\n");
  EXPECT_EQ(Ra("default"), "2\n");
  EXPECT_EQ(Ra("eth1"), "0\n");   // the administrator's choice
  EXPECT_EQ(Ra("wlan0"), "1\n");  // no way out there
  EXPECT_EQ(ReadFile(mark_).substr(0, 54), "eth0 accept_ra 1\ndefault accept_ra 1\nall forwarding 0\n");
  // A second start (after a crash) finds forwarding on and changes nothing.
  auto again = firewall::TurnOnForwarding6({"eth0"}, Root(), mark_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, firewall::Forwarding6{});
  EXPECT_EQ(firewall::PutBackForwarding6(Root(), mark_), (firewall::Forwarding6{true, {"eth0"}}));
  EXPECT_EQ(Switch("all"), "0\n");
  EXPECT_EQ(Ra("eth0"), "1\n");
  EXPECT_EQ(Ra("default"), "1\n");
  EXPECT_FALSE(fs::exists(mark_));
}

// Every interface but the tunnel, loopback and the two templates: one whose
// first router advertisement has not come yet has no default route, and
// would ignore it once forwarding is on.
TEST_F(Forwarding6, EveryInterfaceButTheTunnelKeepsItsAdvertisements) {
  fs::create_directories(root_ / "lo");
  EXPECT_EQ(firewall::Interfaces6(Root(), "wg0"), (std::vector<std::string>{"docker0", "eth0", "eth1", "wlan0"}));
  EXPECT_TRUE(firewall::Interfaces6((root_ / "none").string(), "wg0").empty());
  auto done = firewall::TurnOnForwarding6(firewall::Interfaces6(Root(), "wg0"), Root(), mark_);
  ASSERT_TRUE(done.has_value()) << done.error().reason;
  EXPECT_EQ(*done, (firewall::Forwarding6{true, {"eth0", "wlan0"}}));
  EXPECT_EQ(Ra("wlan0"), "2\n");
  EXPECT_EQ(Ra("wg0"), "1\n");
  EXPECT_EQ(Ra("eth1"), "0\n");
}

TEST_F(Forwarding6, OnAlreadyChangesNothing) {
  WriteFile(root_ / "all" / "forwarding", "1\n", 0644);
  auto done = firewall::TurnOnForwarding6({"eth0"}, Root(), mark_);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, firewall::Forwarding6{});
  EXPECT_EQ(Ra("eth0"), "1\n");
  EXPECT_FALSE(fs::exists(mark_));
  EXPECT_EQ(firewall::PutBackForwarding6(Root(), mark_), firewall::Forwarding6{});
  EXPECT_EQ(Switch("all"), "1\n");
}

TEST_F(Forwarding6, PutBackLeavesWhatOthersChanged) {
  ASSERT_TRUE(firewall::TurnOnForwarding6({"eth0", "wlan0"}, Root(), mark_).has_value());
  WriteFile(root_ / "all" / "forwarding", "0\n", 0644);  // turned off already
  WriteFile(root_ / "eth0" / "accept_ra", "0\n", 0644);  // the administrator's since
  fs::remove_all(root_ / "wlan0");                        // gone
  EXPECT_EQ(firewall::PutBackForwarding6(Root(), mark_), (firewall::Forwarding6{false, {}}));
  EXPECT_EQ(Ra("eth0"), "0\n");
  EXPECT_EQ(Ra("default"), "1\n");
}

TEST_F(Forwarding6, RefusesWhatItCannotUse) {
  auto bad = firewall::TurnOnForwarding6({"../eth0"}, Root(), mark_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().reason, "IPv6 forwarding: unusable interface name");
  EXPECT_EQ(Switch("all"), "0\n");
  // A kernel without IPv6 has no such folder.
  auto none = firewall::TurnOnForwarding6({"eth0"}, Root() + "/nothing", mark_);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().reason.find("IPv6 forwarding: read "), std::string::npos) << none.error().reason;
}

TEST(ForwardingMarkPath, BesideTheTunnelMark) {
  EXPECT_EQ(firewall::ForwardingMarkPathFor("prod", "/etc/tarnvel.json"), "/run/tarnvel/forwarding");
  EXPECT_EQ(firewall::ForwardingMarkPathFor("test", "/tmp/x/tarnvel.json"), "/tmp/x/tarnvel.forwarding");
}

}  // namespace
