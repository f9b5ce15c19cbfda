// The kept traffic's file: a missing or damaged one costs the history and is
// logged, never the start; writes only when something changed, at most every
// kTrafficSaveEvery unless forced; a deleted peer's history goes.
#include "internal/traffic/store.h"


#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/settings.h"
#include "tests/support/gunzip.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Gunzipped;

tools::PeerTraffic Kept(const std::string& key, int64_t rx) {
  tools::PeerTraffic p;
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
    tools::TrafficReset();
  }
  void TearDown() override {
    tools::TrafficReset();
    fs::remove_all(dir_);
  }
  void Write(const std::string& text) { std::ofstream(tools::TrafficFile(), std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(tools::TrafficFile(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  testing_host::LogCapture log_;
};

TEST_F(TrafficStoreTest, TheFileLivesBesideTheConfiguration) {
  EXPECT_EQ(tools::TrafficFile(), (dir_ / "tarnvel-traffic.state").string());
}

TEST_F(TrafficStoreTest, MissingOrDamagedFilesCostTheHistoryAndSaySo) {
  const std::string path = tools::TrafficFile();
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
      {tools::EncodeTraffic({{"a", Kept("K", 7)}}), "", 7},
      {tools::EncodeTraffic({{"a", Kept("K", 7)}}).substr(0, 30),
       "Traffic totals: " + path + " is damaged (cut short), counting afresh\n", 0},
  };
  for (const Case& c : cases) {
    fs::remove(path);
    if (c.text) Write(*c.text);
    log_.Clear();
    tools::TrafficReset({{"a", Kept("K", 99)}});
    tools::TrafficLoad();
    EXPECT_EQ(log_.Text(), c.log);
    EXPECT_EQ(tools::TrafficOf("a").rx, c.rx) << c.log;
  }
  // A folder where the file should be is logged the same way.
  fs::remove(path);
  fs::create_directory(path);
  log_.Clear();
  tools::TrafficLoad();
  EXPECT_EQ(log_.Text().find("Traffic totals: " + path + " cannot be read ("), 0u) << log_.Text();
}

TEST_F(TrafficStoreTest, LeftoverTemporaryFilesAreRemoved) {
  std::string temp = tools::TrafficFile() + ".tmp-abc123";
  std::ofstream(temp) << "half";
  tools::TrafficLoad();
  EXPECT_FALSE(fs::exists(temp));
}

// Written when changed, then not again before kTrafficSaveEvery unless
// forced (a clean stop); nothing is written when nothing changed.
TEST_F(TrafficStoreTest, WritesOnlyWhatChangedAndRarely) {
  std::vector<config::WgPeer> peers(1);
  peers[0].ID = "a";
  peers[0].PublicKey = "K";
  EXPECT_EQ(tools::TrafficSave(true), "");
  EXPECT_FALSE(fs::exists(tools::TrafficFile()));  // nothing to keep yet

  tools::TrafficReset({{"a", Kept("K", 1)}});
  tools::TrafficFold(peers, {}, "wg0", tools::TrafficClock::now());  // lastRx unchanged: 0
  tools::TrafficForget("zzz");
  EXPECT_EQ(tools::TrafficSave(false), "");
  EXPECT_FALSE(fs::exists(tools::TrafficFile()));

  tools::TrafficForget("a");
  EXPECT_EQ(tools::TrafficSave(false), "");
  EXPECT_EQ(Gunzipped(Read()), "tarnvel-traffic 2\nend\n");  // the first write of the process is due at once

  tools::TrafficReset({});
  EXPECT_EQ(tools::TrafficSave(false), "");
  tools::TrafficFold(peers, {}, "wg0", tools::TrafficClock::now());  // "a" appears: a change
  EXPECT_EQ(tools::TrafficSave(false), "");
  std::string written = Read();
  EXPECT_EQ(Gunzipped(written), "tarnvel-traffic 2\npeer a K 0 0 0 0\nend\n");
  tools::TrafficForget("a");
  EXPECT_EQ(tools::TrafficSave(false), "");
  EXPECT_EQ(Read(), written) << "written again within " << tools::kTrafficSaveEvery.count() << " minutes";
  EXPECT_EQ(tools::TrafficSave(true), "");
  EXPECT_EQ(Gunzipped(Read()), "tarnvel-traffic 2\nend\n");
  EXPECT_EQ(fs::status(tools::TrafficFile()).permissions(), fs::perms(0600));
}

// A reading taken before one already folded is dropped: its counters may
// belong to a device that a stop has since taken away.
TEST_F(TrafficStoreTest, StaleReadingsAreDropped) {
  std::vector<config::WgPeer> peers(1);
  peers[0].ID = "a";
  peers[0].PublicKey = "K";
  auto early = tools::TrafficClock::now();
  tools::TrafficFold(peers, {}, "wg0", early + std::chrono::seconds(1));
  tools::TrafficForget("a");
  tools::TrafficFold(peers, {}, "wg0", early);
  EXPECT_EQ(tools::TrafficUsage(lib::Time::Now()).size(), 0u);
}

}  // namespace
