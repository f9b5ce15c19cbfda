// Peer expiry: the date's reading, when it has begun, the configuration in
// force, the optional key in the file (absent unless set), and the running
// device following the dates, checked with `wg show` on a real wireguard-go
// device in a network namespace of the test's own.
#include "internal/tunnel/expiry.h"
#include "internal/tunnel/in_force.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "internal/device/peer_batch.h"
#include "internal/device/peers.h"
#include "internal/host/runner.h"
#include "internal/tunnel/mark.h"
#include "internal/tunnel/owner.h"
#include "tests/support/fake_host.h"
#include "tests/support/reason.h"
#include "tests/support/system_tools.h"
#include "tests/support/wg_go_device.h"
#include "tests/support/wg_keys.h"

namespace {

TEST(PeerExpiry, DatesAreCalendarDays) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"1970-01-01", 0},          {"2025-12-14", 20436},      {"2024-02-29", 19782},
      {"2023-02-29", std::nullopt}, {"2025-13-01", std::nullopt}, {"2025-00-10", std::nullopt},
      {"2025-04-31", std::nullopt}, {"1969-12-31", std::nullopt}, {"2025-1-01", std::nullopt},
      {"2025/01/01", std::nullopt}, {"+025-01-01", std::nullopt}, {"2025-01-01 ", std::nullopt},
      {"", std::nullopt},           {"9999-12-31", 2932896},
  };
  for (const auto& [text, day] : cases) EXPECT_EQ(tunnel::ExpiryDay(text), day) << text;
  EXPECT_EQ(tunnel::CheckExpiry(""), "");
  EXPECT_EQ(tunnel::CheckExpiry("2025-12-14"), "");
  EXPECT_EQ(tunnel::CheckExpiry("tomorrow"), "a date as YYYY-MM-DD, or empty for never");
}

// Expired from the first second of the day, in the board's own offset.
TEST(PeerExpiry, ExpiredFromTheStartOfTheDay) {
  config::WgPeer p;
  p.Enabled = true;
  const int64_t midnight = 20436LL * 86400;  // 2025-12-14 00:00 UTC
  struct Case {
    std::string expires;
    lib::Time now;
    bool expired;
  };
  const Case cases[] = {
      {"", lib::Time(midnight + 86400 * 365, 0, 0), false},
      {"2025-12-14", lib::Time(midnight - 1, 0, 0), false},
      {"2025-12-14", lib::Time(midnight, 0, 0), true},
      {"2025-12-14", lib::Time(midnight - 3600, 0, 3600), true},    // 00:00 at UTC+1
      {"2025-12-14", lib::Time(midnight + 3600, 0, -7200), false},  // 23:00 the day before at UTC-2
      {"2025-12-15", lib::Time(midnight + 86399, 0, 0), false},
      {"not a date", lib::Time(midnight, 0, 0), false},
  };
  for (const Case& c : cases) {
    p.Expires = c.expires;
    EXPECT_EQ(tunnel::IsExpired(p, c.now), c.expired) << c.expires << " at " << c.now.String();
  }
  config::Config cfg;
  cfg.WgPeers = {p, p, p};
  cfg.WgPeers[0].Expires = "2025-12-14";
  cfg.WgPeers[1].Expires = "2025-12-15";
  cfg.WgPeers[2].Expires = "2025-12-01";
  cfg.WgPeers[2].Enabled = false;
  config::Config inForce = tunnel::InForce(cfg, lib::Time(midnight, 0, 0));
  EXPECT_FALSE(inForce.WgPeers[0].Enabled);
  EXPECT_TRUE(inForce.WgPeers[1].Enabled);
  EXPECT_FALSE(inForce.WgPeers[2].Enabled);
  EXPECT_EQ(inForce.WgPeers[0].Expires, "2025-12-14");  // the record keeps its date
}

// The key is written only when set (last in the record), so a record without
// one keeps the bytes it had; it reads back either way.
TEST(PeerExpiry, TheFileKeyIsWrittenOnlyWhenSet) {
  config::Config c;
  c.WgPeers.resize(2);
  c.WgPeersNull = false;
  c.WgPeers[1].Expires = "2026-01-31";
  std::string text = config::Encode(c);
  EXPECT_EQ(text.find("Expires"), text.rfind("Expires"));
  EXPECT_NE(text.find("\"PersistentKeepalive\": \"\",\n      \"Expires\": \"2026-01-31\"\n    }"), std::string::npos) << text;
  std::string err;
  config::Config back = config::Decode(text, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(back, c);
  c.WgPeers[1].Expires.clear();
  EXPECT_EQ(config::Encode(c).find("Expires"), std::string::npos);
}

using Device = testing_host::WgGoDevice;

using testing_host::keys::kKeys;

class ExpiryDeviceTest : public testing_host::SystemToolsTest {
 protected:
  void SetUp() override {
    SystemToolsTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = std::filesystem::temp_directory_path() / ("tarnvel-expiry-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    config::ConfigFile = (dir_ / "tarnvel.json").string();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    SystemToolsTest::TearDown();
  }
  // The device's peers' keys, sorted: wg lists them in no fixed order.
  static std::string Peers() {
    std::istringstream in(host::RunArgvStdOut({"wg", "show", "wg0", "peers"}).output);
    std::vector<std::string> keys;
    for (std::string key; std::getline(in, key);) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (const std::string& key : keys) out += key + "\n";
    return out;
  }
  static bool On(const std::string& peers, int i) { return peers.find(kKeys[i]) != std::string::npos; }
  std::filesystem::path dir_;
};

// A table of peers put on a running device, then their dates as stored and
// what the device holds after the minute's check at a given time; the
// changes of a running console (a new date saved) go through the save path.
TEST_F(ExpiryDeviceTest, TheDeviceFollowsTheDates) {
  const int64_t midnight = 20436LL * 86400;  // 2025-12-14 00:00 UTC
  const lib::Time now(midnight + 600, 0, 0);
  struct Case {
    const char* what;
    bool enabled;
    std::string expires;
    bool onBefore;  // put on the device before the check
    bool onAfter;
  };
  const Case cases[] = {
      {"past: taken off", true, "2025-12-14", true, false},
      {"future: stays", true, "2025-12-15", true, true},
      {"no date: left alone", true, "", true, true},
      {"future, missing from the device: left alone", true, "2026-01-01", false, false},
      {"disabled with a later date: stays off", false, "2026-01-01", false, false},
  };
  config::Config c;
  c.WgInterface = "wg0";
  c.WgPeersNull = false;
  for (size_t i = 0; i < std::size(cases); ++i) {
    config::WgPeer p;
    p.ID = "peer" + std::to_string(i);
    p.Name = cases[i].what;
    p.PublicKey = kKeys[i];
    p.AllowedIPs = "10.8.0." + std::to_string(i + 2) + "/32";
    p.Enabled = cases[i].enabled;
    p.Expires = cases[i].expires;
    c.WgPeers.push_back(p);
  }
  ASSERT_EQ(testing_support::ReasonOf(c.Save()), "");
  ASSERT_TRUE(tunnel::MarkOwned("wg0"));  // the device is this console's, as its start marks it
  std::string before, after, afterAgain, changed, cleared, started;
  int changes = -1, changesAgain = -1, putBack = -1;
  std::string back;
  std::string why;
  ASSERT_TRUE(testing_host::InNetworkNamespace("tun9", [&] {
    Device dev;
    ASSERT_TRUE(dev.ok());
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (cases[i].onBefore) {
        ASSERT_TRUE(device::WgPeerAdd("wg0", c.WgPeers[i]));
      }
    }
    before = Peers();
    changes = tunnel::TunnelApplyInForce(now);
    after = Peers();
    changesAgain = tunnel::TunnelApplyInForce(now);  // nothing left to do
    afterAgain = Peers();
    // A later date for the peer the check took off, written by hand: the
    // next check puts it back, and only it.
    config::Config later = c;
    later.WgPeers[0].Expires = "2026-01-01";
    ASSERT_EQ(testing_support::ReasonOf(later.Save()), "");
    putBack = tunnel::TunnelApplyInForce(now);
    back = Peers();
    ASSERT_EQ(testing_support::ReasonOf(c.Save()), "");
    // Changed while running: a past date saved for peer 1 takes it off at
    // once; clearing peer 0's date puts it back.
    config::Config edited = c;
    edited.WgPeers[1].Expires = "2000-01-01";
    edited.WgPeers[0].Expires = "";
    ASSERT_EQ(testing_support::ReasonOf(edited.Save()), "");
    tunnel::TunnelPutPeer("peer1", c.WgPeers[1]);
    changed = Peers();
    tunnel::TunnelPutPeer("peer0", c.WgPeers[0]);
    cleared = Peers();
  }, &why)) << why;
  // At start: the peers go on as in force, so an expired one never does.
  ASSERT_TRUE(testing_host::InNetworkNamespace("tun9", [&] {
    Device dev;
    ASSERT_TRUE(dev.ok());
    device::WgPeersAddAll("wg0", tunnel::InForce(c, now).WgPeers);
    started = Peers();
  }, &why)) << why;
  for (size_t i = 0; i < std::size(cases); ++i) {
    bool want = cases[i].enabled && (cases[i].expires.empty() || cases[i].expires > "2025-12-14");
    EXPECT_EQ(On(started, i), want) << cases[i].what << "\n" << started;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(On(before, i), cases[i].onBefore) << cases[i].what;
    EXPECT_EQ(On(after, i), cases[i].onAfter) << cases[i].what << "\n" << after;
  }
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(changesAgain, 0);
  EXPECT_EQ(afterAgain, after);
  EXPECT_EQ(putBack, 1);
  EXPECT_TRUE(On(back, 0)) << back;
  EXPECT_FALSE(On(back, 3)) << back;
  EXPECT_FALSE(On(changed, 1)) << changed;
  EXPECT_TRUE(On(cleared, 0)) << cleared;
}

}  // namespace
