// The fold of device readings into kept traffic (restarts, key changes,
// deleted peers, the day window) and the state file (round trip, the version
// before still read, damage refused whole, 10,000 peers whole, the size bound).
#include "internal/traffic/ledger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "lib/text/gzip.h"
#include "tests/support/gunzip.h"

namespace {

using testing_support::Gunzipped;

std::string Gzipped(std::string_view text) { return *lib::text::Gzip(text); }

using device::CPeer;
using traffic::DayTraffic;
using traffic::PeerTraffic;
using traffic::TrafficState;

// The fold's clock where sessions do not matter: every handshake above is none.
const lib::Time kNow = lib::Time::FromUnixUTC(1'728'000'000);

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
  for (const auto& [last, now, want] : cases) EXPECT_EQ(traffic::CounterGrowth(last, now), want) << last << " " << now;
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
    traffic::FoldTraffic(state, peers, steps[i].live, 20000, kNow);
    EXPECT_EQ(state["a"].rx, steps[i].rx) << "step " << i;
    EXPECT_EQ(state["a"].tx, steps[i].tx) << "step " << i;
    // The state as the file keeps it carries on the same (a console restart).
    state = *traffic::DecodeTraffic(*traffic::EncodeTraffic(state));
  }
  EXPECT_EQ(state["a"].days, (std::vector<DayTraffic>{{20000, 760, 85}}));
}

TEST(TrafficFold, NewKeyCountsFromZeroAndDeletedPeersLoseTheirHistory) {
  TrafficState state;
  traffic::FoldTraffic(state, {Peer("a", "KA"), Peer("b", "KB")}, Live({{"KA", 100, 0}, {"KB", 7, 7}}), 20000, kNow);
  // "a" gets a new key whose counters are higher than the old one's.
  EXPECT_TRUE(traffic::FoldTraffic(state, {Peer("a", "KA2")}, Live({{"KA2", 150, 0}, {"KB", 9, 9}}), 20000, kNow));
  EXPECT_EQ(state["a"].rx, 250);
  EXPECT_FALSE(state.contains("b"));
  EXPECT_EQ(state.size(), 1u);
  // Nothing new: nothing changed.
  EXPECT_FALSE(traffic::FoldTraffic(state, {Peer("a", "KA2")}, Live({{"KA2", 150, 0}}), 20000, kNow));
}

TEST(TrafficFold, TwoRecordsWithOneKeyCountItOnce) {
  TrafficState state;
  traffic::FoldTraffic(state, {Peer("a", "K"), Peer("b", "K")}, Live({{"K", 100, 100}}), 20000, kNow);
  EXPECT_EQ(state["a"].rx, 100);
  EXPECT_EQ(state["b"].rx, 0);
}

TEST(TrafficFold, DaysAreKeptForTheWindowOnly) {
  TrafficState state;
  std::vector<config::WgPeer> peers{Peer("a", "KA")};
  int64_t counter = 0;
  for (int64_t day = 1000; day < 1200; ++day) {
    counter += 10;
    traffic::FoldTraffic(state, peers, Live({{"KA", counter, 0}}), day, kNow);
  }
  const auto& days = state["a"].days;
  ASSERT_EQ(days.size(), static_cast<size_t>(traffic::kTrafficDays));
  EXPECT_LE(days.capacity(), static_cast<size_t>(traffic::kTrafficDays));  // never held past the window
  EXPECT_EQ(days.front().day, 1199 - traffic::kTrafficDays + 1);
  EXPECT_EQ(days.back(), (DayTraffic{1199, 10, 0}));
  EXPECT_EQ(state["a"].rx, 2000);  // the totals keep everything
  EXPECT_EQ(traffic::TrafficSince(state["a"], 1199 - 29).rx, 300);
}

// What a view shows without folding is what the next fold keeps, for a new
// peer, one counting on, one with a new key, one off the device, one whose
// device was made anew and one whose key an earlier record has; on the same
// day, the next day, and past the 30 days of the older figures.
TEST(TrafficFold, UsageAsFoldedIsWhatTheFoldKeeps) {
  std::vector<config::WgPeer> before{Peer("b", "KB"), Peer("c", "KC"), Peer("d", "KD"), Peer("r", "KR"),
                                     Peer("e", "KB")};
  std::vector<config::WgPeer> after{Peer("a", "KA"), Peer("b", "KB"), Peer("c", "KC2"), Peer("d", "KD"),
                                    Peer("r", "KR"), Peer("e", "KB")};
  auto first = Live({{"KB", 100, 10}, {"KC", 70, 7}, {"KD", 5, 5}, {"KR", 900, 90}});
  auto second = Live({{"KA", 40, 4}, {"KB", 160, 30}, {"KC2", 20, 2}, {"KR", 30, 3}});
  for (int64_t later : {0, 1, 40}) {
    SCOPED_TRACE(later);
    TrafficState state;
    traffic::FoldTraffic(state, before, first, 20000, kNow);
    TrafficState folded = state;
    traffic::FoldTraffic(folded, after, second, 20000 + later, kNow);
    for (const config::WgPeer& p : after) {
      SCOPED_TRACE(p.ID);
      auto kept = state.find(p.ID);
      auto counted = second.find(p.PublicKey);
      traffic::PeerUsage shown = traffic::UsageAsFolded(kept == state.end() ? nullptr : &kept->second, p,
                                                        counted == second.end() ? nullptr : &counted->second,
                                                        20000 + later);
      const PeerTraffic& t = folded[p.ID];
      DayTraffic month = traffic::TrafficSince(t, 20000 + later - 29);
      EXPECT_EQ(shown, (traffic::PeerUsage{t.rx, t.tx, month.rx, month.tx}));
    }
  }
  TrafficState state;
  traffic::FoldTraffic(state, before, first, 20000, kNow);
  EXPECT_EQ(traffic::UsageAsFolded(&state["e"], after[5], &second.at("KB"), 20000), traffic::PeerUsage{});
}

TEST(TrafficFold, DayNumberIsTheLocalDate) {
  EXPECT_EQ(traffic::DayNumber(lib::Time(0, 0, 0)), 0);
  EXPECT_EQ(traffic::DayNumber(lib::Time(86399, 0, 0)), 0);
  EXPECT_EQ(traffic::DayNumber(lib::Time(86399, 0, 3600)), 1);  // already the next day east of UTC
  EXPECT_EQ(traffic::DayNumber(lib::Time(3600, 0, -7200)), -1);
}

TEST(TrafficFile, RoundTrip) {
  TrafficState state;
  state["abc"] = PeerTraffic{"Kkey+/=", 1, 2, 3, 4, {{10, 5, 6}, {12, 7, 8}}};
  state["def"] = PeerTraffic{"", 9223372036854775807, 0, 0, 0, {}};
  std::string file = *traffic::EncodeTraffic(state);
  EXPECT_EQ(Gunzipped(file),
            "tarnvel-traffic 2\n"
            "peer abc Kkey+/= 1 2 3 4\n"
            "days 10 5 6 2 7 8\n"
            "peer def - 9223372036854775807 0 0 0\n"
            "end\n");
  auto back = traffic::DecodeTraffic(file);
  ASSERT_TRUE(back) << back.error().reason;
  EXPECT_EQ(*back, state);
  // The version before, in plain text, reads as the same state.
  auto old = traffic::DecodeTraffic(
      "tarnvel-traffic 1\n"
      "peer abc Kkey+/= 1 2 3 4\n"
      "day 10 5 6\n"
      "day 12 7 8\n"
      "peer def - 9223372036854775807 0 0 0\n"
      "end\n");
  ASSERT_TRUE(old) << old.error().reason;
  EXPECT_EQ(*old, state);
}

// Lines of kinds a later version may add are skipped, the rest still read.
TEST(TrafficFile, LinesOfLaterKindsAreSkipped) {
  auto got = traffic::DecodeTraffic(Gzipped(
      "tarnvel-traffic 2\npeer a K 1 2 3 4\nsessions 100 200 10.0.0.1:5\ndays 10 5 6\nquota 99\nend\n"));
  ASSERT_TRUE(got) << got.error().reason;
  EXPECT_EQ(*got, (TrafficState{{"a", PeerTraffic{"K", 1, 2, 3, 4, {{10, 5, 6}}}}}));
}

// A damaged, cut or padded version 2 file is refused whole.
TEST(TrafficFile, DamageOfTheCompressedFileIsRefused) {
  const std::string text = "tarnvel-traffic 2\npeer a K 1 2 3 4\ndays 10 5 6 1 7 8\nend\n";
  const std::string good = Gzipped(text);
  ASSERT_TRUE(traffic::DecodeTraffic(good));
  std::string flipped = good;
  flipped[flipped.size() - 10] ^= 0x55;  // in the compressed text or its checksum
  const std::pair<std::string, std::string> cases[] = {
      {good.substr(0, good.size() - 1), "cut short"},
      {good.substr(0, good.size() / 2), "cut short"},
      {good.substr(0, 10), "cut short"},
      {flipped, "damaged (gzip)"},
      {good + "x", "bytes after the end"},
      {Gzipped(text.substr(0, text.size() - 4)), "cut short"},
      {Gzipped(text + "peer b K 1 2 3 4\n"), "text after the end"},
      {Gzipped("tarnvel-traffic 3\nend\n"), "not a traffic file"},
      {Gzipped("tarnvel-traffic 2\ndays 10 5 6\nend\n"), "a day before any peer"},
      {Gzipped("tarnvel-traffic 2\npeer a K 1 2 3 4\ndays 10 5 6 0 7 8\nend\n"), "a days line with a bad count"},
      {Gzipped("tarnvel-traffic 2\npeer a K 1 2 3 4\ndays 10 5\nend\n"), "a days line with a bad count"},
      {Gzipped("tarnvel-traffic 2\npeer a K 1 2 3 4\ndays 10 5 6\ndays 12 5 6\nend\n"), "days given twice"},
      {Gzipped("tarnvel-traffic 2\npeer a K 1 2 3\nend\n"), "an unknown line"},
      {Gzipped("tarnvel-traffic 2\nPeer a K 1 2 3 4\nend\n"), "an unknown line"},
      {Gzipped("tarnvel-traffic 2\n" + std::string(2 << 20, 'x')), "a line too long"},
  };
  for (const auto& [file, why] : cases) {
    auto got = traffic::DecodeTraffic(file);
    ASSERT_FALSE(got) << why;
    EXPECT_EQ(got.error().reason, why);
  }
}

// Any damage refuses the whole text: a half file is never taken for history.
TEST(TrafficFile, DamageIsRefused) {
  const std::string good = "tarnvel-traffic 1\npeer a K 1 2 3 4\nday 10 5 6\nend\n";
  ASSERT_TRUE(traffic::DecodeTraffic(good));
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
      {std::string(traffic::kMaxTrafficBytes + 1, 'x'), "larger than 67108864 bytes"},
  };
  for (const auto& [text, why] : cases) {
    auto got = traffic::DecodeTraffic(text);
    ASSERT_FALSE(got) << text.substr(0, 80);
    EXPECT_EQ(got.error().reason, why) << text.substr(0, 80);
  }
}

// peers with traffic on every day of the window: counts drawn between
// lowest and highest (the same draw each run), or all at highest.
TrafficState Full(int peers, int64_t highest, int64_t lowest = -1) {
  std::mt19937_64 draw(7);
  auto count = [&] {
    return lowest < 0 ? highest : lowest + static_cast<int64_t>(draw() % static_cast<uint64_t>(highest - lowest));
  };
  TrafficState state;
  for (int i = 0; i < peers; ++i) {
    PeerTraffic& p = state[fmt::format("{:020}", i)];
    p.key = std::string(43, 'K') + "=";
    p.rx = p.tx = highest * traffic::kTrafficDays;
    p.lastRx = count(), p.lastTx = count();
    for (int64_t d = 0; d < traffic::kTrafficDays; ++d) p.days.push_back({20000 + d, count(), count()});
  }
  return state;
}

// 10,000 peers with every day of the window busy are kept whole, at any
// counts. The file's size with heavy use (1 to 10 GB each way every day) is
// recorded (bytes_10000_peers_90_days); at the largest counts it stays under
// half the bound.
TEST(TrafficFile, TenThousandPeersKeepEveryDay) {
  const int64_t most = std::numeric_limits<int64_t>::max() / 100;
  for (auto [highest, lowest] : {std::pair<int64_t, int64_t>{10'000'000'000, 1'000'000'000}, {most, -1}}) {
    TrafficState state = Full(10'000, highest, lowest);
    std::string file = *traffic::EncodeTraffic(state);
    RecordProperty(lowest > 0 ? "bytes_10000_peers_90_days" : "bytes_10000_peers_90_days_largest_counts",
                   std::to_string(file.size()) + " (text " + std::to_string(Gunzipped(file).size()) + ")");
    EXPECT_LT(file.size(), traffic::kMaxTrafficBytes / 2);
    EXPECT_LT(Gunzipped(file).size(), traffic::kMaxTrafficBytes);
    auto back = traffic::DecodeTraffic(file);
    ASSERT_TRUE(back) << back.error().reason;
    EXPECT_TRUE(*back == state);
  }
}

// Past the bound, the oldest days go first, found in one pass.
TEST(TrafficFile, SizeIsBounded) {
  TrafficState state = Full(20'000, std::numeric_limits<int64_t>::max() / 100);
  std::string file = *traffic::EncodeTraffic(state);
  EXPECT_LE(file.size(), traffic::kMaxTrafficBytes);
  auto back = traffic::DecodeTraffic(file);
  ASSERT_TRUE(back) << back.error().reason;
  EXPECT_EQ(back->size(), 20'000u);
  const auto& days = back->begin()->second.days;
  EXPECT_EQ(days.back().day, 20000 + traffic::kTrafficDays - 1);  // newest days kept
  EXPECT_LT(days.size(), static_cast<size_t>(traffic::kTrafficDays));
  EXPECT_GT(days.size(), static_cast<size_t>(traffic::kTrafficDays) / 2);
  EXPECT_EQ(Gunzipped(file).size() <= traffic::kMaxTrafficBytes, true);
}

}  // namespace
