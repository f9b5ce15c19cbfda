// The fold of device readings into kept traffic (restarts, key changes,
// deleted peers, the day window) and the state file's text (round trip,
// damage refused whole, the size bound).
#include "internal/tools/traffic_fold.h"

#include <gtest/gtest.h>

namespace {

using tools::CPeer;
using tools::DayTraffic;
using tools::PeerTraffic;
using tools::TrafficState;

config::WgPeer Peer(const std::string& id, const std::string& key) {
  config::WgPeer p;
  p.ID = id;
  p.PublicKey = key;
  return p;
}

std::map<std::string, CPeer> Live(std::initializer_list<std::tuple<std::string, int64_t, int64_t>> peers) {
  std::map<std::string, CPeer> out;
  for (const auto& [key, rx, tx] : peers) {
    CPeer c;
    c.PublicKey = key;
    c.ReceiveBytes = rx;
    c.TransmitBytes = tx;
    out[key] = c;
  }
  return out;
}

TEST(TrafficFold, CounterGrowth) {
  const std::tuple<int64_t, int64_t, int64_t> cases[] = {
      {0, 0, 0}, {0, 500, 500}, {500, 800, 300}, {800, 800, 0},
      {800, 100, 100},  // lower: the device was made anew
      {800, 0, 0}, {5, -1, 0},
  };
  for (const auto& [last, now, want] : cases) EXPECT_EQ(tools::CounterGrowth(last, now), want) << last << " " << now;
}

// Readings of one peer across a tunnel stop and start, a console restart
// (state kept) and a device that was gone for a reading: totals are the sum
// of what each device instance counted.
TEST(TrafficFold, TotalsAreTheSumAcrossRestarts) {
  std::vector<config::WgPeer> peers{Peer("a", "KA")};
  struct Step {
    std::map<std::string, CPeer> live;
    int64_t rx, tx;  // totals after the reading
  };
  const Step steps[] = {
      {Live({{"KA", 100, 10}}), 100, 10},
      {Live({{"KA", 300, 30}}), 300, 30},
      {Live({}), 300, 30},                 // stopped: off the device
      {Live({{"KA", 400, 50}}), 700, 80},  // started again, more than before already
      {Live({{"KA", 50, 5}}), 750, 85},    // restarted between two readings
      {Live({{"KA", 60, 5}}), 760, 85},
  };
  TrafficState state;
  for (size_t i = 0; i < std::size(steps); ++i) {
    tools::FoldTraffic(state, peers, steps[i].live, 20000);
    EXPECT_EQ(state["a"].rx, steps[i].rx) << "step " << i;
    EXPECT_EQ(state["a"].tx, steps[i].tx) << "step " << i;
    // The state as the file keeps it carries on the same (a console restart).
    state = *tools::DecodeTraffic(tools::EncodeTraffic(state));
  }
  EXPECT_EQ(state["a"].days, (std::vector<DayTraffic>{{20000, 760, 85}}));
}

TEST(TrafficFold, NewKeyCountsFromZeroAndDeletedPeersLoseTheirHistory) {
  TrafficState state;
  tools::FoldTraffic(state, {Peer("a", "KA"), Peer("b", "KB")}, Live({{"KA", 100, 0}, {"KB", 7, 7}}), 20000);
  // "a" gets a new key whose counters are higher than the old one's.
  EXPECT_TRUE(tools::FoldTraffic(state, {Peer("a", "KA2")}, Live({{"KA2", 150, 0}, {"KB", 9, 9}}), 20000));
  EXPECT_EQ(state["a"].rx, 250);
  EXPECT_FALSE(state.contains("b"));
  EXPECT_EQ(state.size(), 1u);
  // Nothing new: nothing changed.
  EXPECT_FALSE(tools::FoldTraffic(state, {Peer("a", "KA2")}, Live({{"KA2", 150, 0}}), 20000));
}

TEST(TrafficFold, TwoRecordsWithOneKeyCountItOnce) {
  TrafficState state;
  tools::FoldTraffic(state, {Peer("a", "K"), Peer("b", "K")}, Live({{"K", 100, 100}}), 20000);
  EXPECT_EQ(state["a"].rx, 100);
  EXPECT_EQ(state["b"].rx, 0);
}

TEST(TrafficFold, DaysAreKeptForTheWindowOnly) {
  TrafficState state;
  std::vector<config::WgPeer> peers{Peer("a", "KA")};
  int64_t counter = 0;
  for (int64_t day = 1000; day < 1200; ++day) {
    counter += 10;
    tools::FoldTraffic(state, peers, Live({{"KA", counter, 0}}), day);
  }
  const auto& days = state["a"].days;
  ASSERT_EQ(days.size(), static_cast<size_t>(tools::kTrafficDays));
  EXPECT_EQ(days.front().day, 1199 - tools::kTrafficDays + 1);
  EXPECT_EQ(days.back(), (DayTraffic{1199, 10, 0}));
  EXPECT_EQ(state["a"].rx, 2000);  // the totals keep everything
  EXPECT_EQ(tools::TrafficSince(state["a"], 1199 - 29).rx, 300);
}

TEST(TrafficFold, DayNumberIsTheLocalDate) {
  EXPECT_EQ(tools::DayNumber(lib::Time(0, 0, 0)), 0);
  EXPECT_EQ(tools::DayNumber(lib::Time(86399, 0, 0)), 0);
  EXPECT_EQ(tools::DayNumber(lib::Time(86399, 0, 3600)), 1);  // already the next day east of UTC
  EXPECT_EQ(tools::DayNumber(lib::Time(3600, 0, -7200)), -1);
}

TEST(TrafficFile, RoundTrip) {
  TrafficState state;
  state["abc"] = PeerTraffic{"Kkey+/=", 1, 2, 3, 4, {{10, 5, 6}, {12, 7, 8}}};
  state["def"] = PeerTraffic{"", 9223372036854775807, 0, 0, 0, {}};
  std::string text = tools::EncodeTraffic(state);
  EXPECT_EQ(text,
            "tarnvel-traffic 1\n"
            "peer abc Kkey+/= 1 2 3 4\n"
            "day 10 5 6\n"
            "day 12 7 8\n"
            "peer def - 9223372036854775807 0 0 0\n"
            "end\n");
  auto back = tools::DecodeTraffic(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, state);
}

// Any damage refuses the whole text: a half file is never taken for history.
TEST(TrafficFile, DamageIsRefused) {
  const std::string good = "tarnvel-traffic 1\npeer a K 1 2 3 4\nday 10 5 6\nend\n";
  ASSERT_TRUE(tools::DecodeTraffic(good));
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a traffic file"},
      {"tarnvel-traffic 2\nend\n", "not a traffic file"},
      {good.substr(0, good.size() - 4), "cut short"},
      {good.substr(0, good.size() - 1), "cut short"},
      {good + "x", "text after the end"},
      {"tarnvel-traffic 1\nday 10 5 6\nend\n", "a day before any peer"},
      {"tarnvel-traffic 1\npeer a K 1 2 3\nend\n", "an unknown line"},
      {"tarnvel-traffic 1\npeer a K 1 -2 3 4\nend\n", "a peer line with a bad count"},
      {"tarnvel-traffic 1\npeer a K 1 99999999999999999999 3 4\nend\n", "a peer line with a bad count"},
      {"tarnvel-traffic 1\npeer a K 1 2 3 4\npeer a K 1 2 3 4\nend\n", "a peer given twice"},
      {"tarnvel-traffic 1\npeer a K 1 2 3 4\nday 10 5 6\nday 10 5 6\nend\n", "days out of order"},
      {"tarnvel-traffic 1\npeer a\x01 K 1 2 3 4\nend\n", "a peer line with a bad name or key"},
      {"tarnvel-traffic 1\npeer a  1 2 3 4\nend\n", "a peer line with a bad name or key"},
      {std::string(tools::kMaxTrafficBytes + 1, 'x'), "larger than 1048576 bytes"},
  };
  for (const auto& [text, why] : cases) {
    auto got = tools::DecodeTraffic(text);
    ASSERT_FALSE(got) << text.substr(0, 80);
    EXPECT_EQ(got.error(), why) << text.substr(0, 80);
  }
}

// 50 peers with every day of the window busy stay well inside the bound;
// far more peers drop their oldest days rather than grow the file past it.
TEST(TrafficFile, SizeIsBounded) {
  auto full = [](int peers) {
    TrafficState state;
    for (int i = 0; i < peers; ++i) {
      PeerTraffic& p = state[std::string(20, 'a' + i % 26) + std::to_string(i)];
      p.key = std::string(43, 'K') + "=";
      p.rx = p.tx = p.lastRx = p.lastTx = 999'999'999'999;
      for (int64_t d = 0; d < tools::kTrafficDays; ++d) p.days.push_back({20000 + d, 99'999'999'999, 99'999'999'999});
    }
    return state;
  };
  std::string fifty = tools::EncodeTraffic(full(50));
  EXPECT_LT(fifty.size(), size_t{200} << 10);
  RecordProperty("bytes_50_peers_90_days", std::to_string(fifty.size()));
  std::string many = tools::EncodeTraffic(full(600));
  EXPECT_LE(many.size(), tools::kMaxTrafficBytes);
  auto back = tools::DecodeTraffic(many);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), 600u);
  EXPECT_EQ(back->begin()->second.days.back().day, 20000 + tools::kTrafficDays - 1);  // newest days kept
  EXPECT_LT(back->begin()->second.days.size(), static_cast<size_t>(tools::kTrafficDays));
}

}  // namespace
