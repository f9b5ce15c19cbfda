// The kept traffic's file: a missing or damaged one costs the history and is
// logged, never the start; writes only when something changed, at most every
// kTrafficSaveEvery unless forced; a deleted peer's history goes.
#include "internal/traffic/store.h"


#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/settings.h"
#include "lib/text/base64.h"
#include "tests/support/gunzip.h"
#include "tests/support/log_capture.h"
#include "tests/support/reason.h"

using testing_support::ReasonOf;

namespace {

namespace fs = std::filesystem;
using testing_support::Gunzipped;

traffic::PeerTraffic Kept(const std::string& key, int64_t rx) {
  traffic::PeerTraffic p;
  p.key = key;
  p.rx = rx;
  return p;
}

class TrafficStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnvel-traffic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config::ConfigFile = (dir_ / "tarnvel.json").string();
    traffic::TrafficReset();
  }
  void TearDown() override {
    traffic::TrafficReset();
    fs::remove_all(dir_);
  }
  void Write(const std::string& text) { std::ofstream(traffic::TrafficFile(), std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(traffic::TrafficFile(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  testing_host::LogCapture log_;
};

TEST_F(TrafficStoreTest, TheFileLivesBesideTheConfiguration) {
  EXPECT_EQ(traffic::TrafficFile(), (dir_ / "tarnvel-traffic.state").string());
}

TEST_F(TrafficStoreTest, MissingOrDamagedFilesCostTheHistoryAndSaySo) {
  const std::string path = traffic::TrafficFile();
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::string log;
    int64_t rx;
  };
  const Case cases[] = {
      {std::nullopt, "Traffic totals: no " + path + " yet, counting from now\n", 0},
      {"tarnvel-traffic 1\npeer a K 5 6 0 0\n", "Traffic totals: " + path + " is damaged (cut short), counting afresh\n", 0},
      {"garbage", "Traffic totals: " + path + " is damaged (not a traffic file), counting afresh\n", 0},
      {"tarnvel-traffic 1\npeer a K 5 6 0 0\nend\n", "", 5},  // the version before, read once
      {*traffic::EncodeTraffic({{"a", Kept("K", 7)}}), "", 7},
      {traffic::EncodeTraffic({{"a", Kept("K", 7)}})->substr(0, 30),
       "Traffic totals: " + path + " is damaged (cut short), counting afresh\n", 0},
  };
  for (const Case& c : cases) {
    fs::remove(path);
    if (c.text) Write(*c.text);
    log_.Clear();
    traffic::TrafficReset({{"a", Kept("K", 99)}});
    traffic::TrafficLoad();
    EXPECT_EQ(log_.Text(), c.log);
    EXPECT_EQ(traffic::TrafficOf("a").rx, c.rx) << c.log;
  }
  // A folder where the file should be is logged the same way.
  fs::remove(path);
  fs::create_directory(path);
  log_.Clear();
  traffic::TrafficLoad();
  EXPECT_EQ(log_.Text().find("Traffic totals: " + path + " cannot be read ("), 0u) << log_.Text();
}

TEST_F(TrafficStoreTest, LeftoverTemporaryFilesAreRemoved) {
  std::string temp = traffic::TrafficFile() + ".tmp-abc123";
  std::ofstream(temp) << "half";
  traffic::TrafficLoad();
  EXPECT_FALSE(fs::exists(temp));
}

// Written when changed, then not again before kTrafficSaveEvery unless
// forced (a clean stop); nothing is written when nothing changed.
TEST_F(TrafficStoreTest, WritesOnlyWhatChangedAndRarely) {
  std::vector<config::WgPeer> peers(1);
  peers[0].ID = "a";
  peers[0].PublicKey = "K";
  EXPECT_EQ(ReasonOf(traffic::TrafficSave(true)), "");
  EXPECT_FALSE(fs::exists(traffic::TrafficFile()));  // nothing to keep yet

  traffic::TrafficReset({{"a", Kept("K", 1)}});
  traffic::TrafficFold(peers, {}, "wg0", traffic::TrafficClock::now());  // lastRx unchanged: 0
  traffic::TrafficForget("zzz");
  EXPECT_EQ(ReasonOf(traffic::TrafficSave(false)), "");
  EXPECT_FALSE(fs::exists(traffic::TrafficFile()));

  traffic::TrafficForget("a");
  EXPECT_EQ(ReasonOf(traffic::TrafficSave(false)), "");
  EXPECT_EQ(Gunzipped(Read()), "tarnvel-traffic 2\nend\n");  // the first write of the process is due at once

  traffic::TrafficReset({});
  EXPECT_EQ(ReasonOf(traffic::TrafficSave(false)), "");
  traffic::TrafficFold(peers, {}, "wg0", traffic::TrafficClock::now());  // "a" appears: a change
  EXPECT_EQ(ReasonOf(traffic::TrafficSave(false)), "");
  std::string written = Read();
  EXPECT_EQ(Gunzipped(written), "tarnvel-traffic 2\npeer a K 0 0 0 0\nend\n");
  traffic::TrafficForget("a");
  EXPECT_EQ(ReasonOf(traffic::TrafficSave(false)), "");
  EXPECT_EQ(Read(), written) << "written again within " << traffic::kTrafficSaveEvery.count() << " minutes";
  EXPECT_EQ(ReasonOf(traffic::TrafficSave(true)), "");
  EXPECT_EQ(Gunzipped(Read()), "tarnvel-traffic 2\nend\n");
  EXPECT_EQ(fs::status(traffic::TrafficFile()).permissions(), fs::perms(0600));
}

// A write made a slice of peers at a time holds every peer, in the bytes a
// write of the whole state in one pass gives.
TEST_F(TrafficStoreTest, AWriteInSlicesHoldsEveryPeer) {
  traffic::TrafficState state;
  for (int i = 0; i < 1000; ++i) {
    traffic::PeerTraffic& p = state[fmt::format("p{:04}", i)] = Kept(fmt::format("K{}", i), i);
    p.days = {{20000, i, 1}, {20003, 7, i}};
  }
  traffic::TrafficReset(state);
  traffic::TrafficForget("p0500");
  state.erase("p0500");
  EXPECT_EQ(ReasonOf(traffic::TrafficSave(true)), "");
  EXPECT_EQ(Gunzipped(Read()), Gunzipped(*traffic::EncodeTraffic(state)));
  auto back = traffic::DecodeTraffic(Read());
  ASSERT_TRUE(back) << back.error().reason;
  EXPECT_EQ(*back, state);
}

// A reading taken before one already folded is dropped: its counters may
// belong to a device that a stop has since taken away.
TEST_F(TrafficStoreTest, StaleReadingsAreDropped) {
  std::vector<config::WgPeer> peers(1);
  peers[0].ID = "a";
  peers[0].PublicKey = "K";
  auto early = traffic::TrafficClock::now();
  traffic::TrafficFold(peers, {}, "wg0", early + std::chrono::seconds(1));
  traffic::TrafficForget("a");
  traffic::TrafficFold(peers, {}, "wg0", early);
  EXPECT_EQ(traffic::TrafficOf("a"), traffic::PeerTraffic{});
}

// The fold logs each peer's going online (with where from) and offline.
TEST_F(TrafficStoreTest, ConnectedAndDisconnectedAreLogged) {
  std::vector<config::WgPeer> peers(1);
  peers[0].ID = "a";
  peers[0].Name = "Phone";
  lib::wgctrl::Device dev{"wg0", {lib::wgctrl::Peer{}}};
  dev.Peers[0].PublicKey.fill(7);
  peers[0].PublicKey = lib::text::Base64(dev.Peers[0].PublicKey.data(), dev.Peers[0].PublicKey.size());
  dev.Peers[0].Endpoint = "198.51.100.7:4242";
  auto at = traffic::TrafficClock::now();
  dev.Peers[0].LastHandshakeTime = lib::Time::FromUnixLocal(lib::Time::Now().UnixSeconds() - 10);
  traffic::TrafficFold(peers, {dev}, "wg0", at);
  traffic::TrafficFold(peers, {dev}, "wg0", at + std::chrono::seconds(1));  // stays: nothing more
  dev.Peers[0].LastHandshakeTime = lib::Time::FromUnixLocal(lib::Time::Now().UnixSeconds() - 200);
  traffic::TrafficFold(peers, {dev}, "wg0", at + std::chrono::seconds(2));
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{"peer Phone connected from 198.51.100.7:4242\n",
                                                      "peer Phone disconnected\n"}));
  ASSERT_EQ(traffic::TrafficOf("a").sessions.size(), 1u);
  EXPECT_FALSE(traffic::TrafficOf("a").sessions[0].open);
}

}  // namespace
