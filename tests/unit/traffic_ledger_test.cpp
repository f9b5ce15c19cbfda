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

namespace {

using traffic::Session;
using traffic::SessionChange;

constexpr int64_t kT0 = 1'728'000'000;

// The peer "a" (Phone) on the device: handshake at hs (0: none), its counters
// and the endpoint it was heard from.
std::map<std::string, CPeer> OnDevice(int64_t hs, int64_t rx, int64_t tx, const std::string& endpoint = "") {
  CPeer c;
  c.PublicKey = "KA";
  if (hs != 0) c.LastHandshakeTime = lib::Time::FromUnixUTC(hs);
  c.ReceiveBytes = rx;
  c.TransmitBytes = tx;
  c.Endpoint = endpoint;
  return {{"KA", c}};
}

config::WgPeer Phone() {
  config::WgPeer p = Peer("a", "KA");
  p.Name = "Phone";
  return p;
}

}  // namespace

// One peer's readings a minute or so apart: its handshakes' ages decide
// online and offline (offline at exactly the window), the counters' growth
// in between is the session's traffic, a device made anew counts whole.
TEST(TrafficSessions, HandshakeAgesOpenAndEndSessions) {
  struct Step {
    int64_t now;
    std::map<std::string, CPeer> live;
    std::vector<SessionChange> changes;
    std::vector<Session> sessions;  // after the reading
  };
  const SessionChange connected{"a", "Phone", true, "198.51.100.7:4242"};
  const SessionChange disconnected{"a", "Phone", false, ""};
  const Step steps[] = {
      {kT0, OnDevice(0, 0, 0), {}, {}},  // on the device, never shook hands
      {kT0 + 60, OnDevice(kT0 + 30, 100, 50, "198.51.100.7:4242"), {connected},
       {{kT0 + 30, 0, 100, 50, kT0 + 30, true}}},
      {kT0 + 120, OnDevice(kT0 + 30, 300, 80), {}, {{kT0 + 30, 0, 300, 80, kT0 + 30, true}}},  // 90 s: stays
      {kT0 + 180, OnDevice(kT0 + 150, 400, 100), {}, {{kT0 + 30, 0, 400, 100, kT0 + 150, true}}},
      // 179 s after the last handshake, and the device was made anew: counted whole.
      {kT0 + 329, OnDevice(kT0 + 150, 20, 10), {}, {{kT0 + 30, 0, 420, 110, kT0 + 150, true}}},
      // Exactly the window: offline, ended then, with the last growth.
      {kT0 + 330, OnDevice(kT0 + 150, 25, 10), {disconnected}, {{kT0 + 30, kT0 + 330, 425, 110, 0, false}}},
      {kT0 + 400, {}, {}, {{kT0 + 30, kT0 + 330, 425, 110, 0, false}}},  // gone from the device
      // Back, on a new device, the endpoint not known.
      {kT0 + 460, OnDevice(kT0 + 450, 7, 3), {{"a", "Phone", true, ""}},
       {{kT0 + 30, kT0 + 330, 425, 110, 0, false}, {kT0 + 450, 0, 7, 3, kT0 + 450, true}}},
  };
  TrafficState state;
  for (size_t i = 0; i < std::size(steps); ++i) {
    std::vector<SessionChange> changes;
    traffic::FoldTraffic(state, {Phone()}, steps[i].live, 20000, lib::Time::FromUnixUTC(steps[i].now), &changes);
    EXPECT_EQ(changes, steps[i].changes) << "step " << i;
    EXPECT_EQ(state["a"].sessions, steps[i].sessions) << "step " << i;
  }
}

// The online rule is one: the fold's and the status's agree at the window's edge.
TEST(TrafficSessions, OnlineIsUnderThreeMinutes) {
  const lib::Time now = lib::Time::FromUnixUTC(kT0);
  // Seconds and nanoseconds of the handshake before now's second.
  const std::tuple<int64_t, int32_t, bool> cases[] = {
      {0, 0, true}, {180, 1, true}, {180, 0, false}, {3600, 0, false}, {-5, 0, true}};
  for (const auto& [back, nsec, online] : cases) {
    EXPECT_EQ(device::IsOnline(lib::Time::FromUnixUTC(kT0 - back, nsec), now), online) << back << " " << nsec;
  }
  EXPECT_FALSE(device::IsOnline(lib::Time(), now));  // never shook hands
}

// A session that ends while the console was away ends at its last handshake
// plus the window, not at the reading; an open one is never longer than now.
TEST(TrafficSessions, EndIsTheLastHandshakePlusTheWindow) {
  TrafficState state;
  state["a"].key = "KA";
  state["a"].sessions = {{kT0, 0, 5, 6, kT0 + 600, true}};
  std::vector<SessionChange> changes;
  traffic::FoldTraffic(state, {Phone()}, {}, 20000, lib::Time::FromUnixUTC(kT0 + 86400), &changes);
  EXPECT_EQ(changes, (std::vector<SessionChange>{{"a", "Phone", false, ""}}));
  EXPECT_EQ(state["a"].sessions, (std::vector<Session>{{kT0, kT0 + 780, 5, 6, 0, false}}));
}

// 21 sessions keep the last 20; a deleted peer's go with it.
TEST(TrafficSessions, TwentyKeptAndADeletedPeersGo) {
  TrafficState state;
  int64_t now = kT0;
  for (int i = 0; i < 21; ++i) {
    traffic::FoldTraffic(state, {Phone()}, OnDevice(now, i, i), 20000, lib::Time::FromUnixUTC(now));
    now += 600;
    traffic::FoldTraffic(state, {Phone()}, {}, 20000, lib::Time::FromUnixUTC(now));
  }
  const auto& kept = state["a"].sessions;
  ASSERT_EQ(kept.size(), traffic::kSessionsKept);
  EXPECT_EQ(kept.front().start, kT0 + 600);  // the first one dropped
  EXPECT_EQ(kept.back().start, kT0 + 20 * 600);
  EXPECT_FALSE(kept.back().open);
  // A 21st while 20 are kept: the oldest goes, the open one is among the 20.
  traffic::FoldTraffic(state, {Phone()}, OnDevice(now, 1, 1), 20000, lib::Time::FromUnixUTC(now));
  ASSERT_EQ(state["a"].sessions.size(), traffic::kSessionsKept);
  EXPECT_EQ(state["a"].sessions.front().start, kT0 + 2 * 600);
  EXPECT_TRUE(state["a"].sessions.back().open);
  traffic::FoldTraffic(state, {}, {}, 20000, lib::Time::FromUnixUTC(now));
  EXPECT_FALSE(state.contains("a"));
}

// A console restarted while a peer stayed connected: the open session comes
// back from the file and goes on, with no change to log.
TEST(TrafficSessions, ARestartContinuesTheOpenSession) {
  TrafficState state;
  traffic::FoldTraffic(state, {Phone()}, OnDevice(kT0, 100, 10), 20000, lib::Time::FromUnixUTC(kT0 + 5));
  auto back = traffic::DecodeTraffic(*traffic::EncodeTraffic(state));
  ASSERT_TRUE(back) << back.error().reason;
  EXPECT_EQ(*back, state);
  std::vector<SessionChange> changes;
  traffic::FoldTraffic(*back, {Phone()}, OnDevice(kT0 + 120, 150, 30), 20000, lib::Time::FromUnixUTC(kT0 + 130),
                       &changes);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ((*back)["a"].sessions, (std::vector<Session>{{kT0, 0, 150, 30, kT0 + 120, true}}));
}

// Sessions in the file: the ended ones on one line, the open one on its own;
// an older console (which skips lines of kinds it does not know) reads the
// same totals from it; a file without them reads as no sessions.
TEST(TrafficFile, SessionsRoundTrip) {
  TrafficState state;
  state["a"] = PeerTraffic{"K", 10, 20, 3, 4, {{10, 5, 6}}};
  state["a"].sessions = {{100, 200, 1, 2, 150, false}, {300, 400, 3, 4, 390, false}, {500, 0, 5, 6, 560, true}};
  state["b"] = PeerTraffic{"L", 1, 1, 0, 0, {}};
  state["b"].sessions = {{700, 800, 9, 9, 0, false}};
  state["c"] = PeerTraffic{"M", 2, 2, 0, 0, {}};
  std::string file = *traffic::EncodeTraffic(state);
  const std::string text = Gunzipped(file);
  EXPECT_EQ(text,
            "tarnvel-traffic 2\n"
            "peer a K 10 20 3 4\n"
            "days 10 5 6\n"
            "closed 100 200 1 2 300 400 3 4\n"
            "open 500 560 5 6\n"
            "peer b L 1 1 0 0\n"
            "closed 700 800 9 9\n"
            "peer c M 2 2 0 0\n"
            "end\n");
  TrafficState expected = state;
  expected["a"].sessions[0].seen = expected["a"].sessions[1].seen = 0;  // kept only while open
  expected["b"].sessions[0].seen = 0;
  auto back = traffic::DecodeTraffic(file);
  ASSERT_TRUE(back) << back.error().reason;
  EXPECT_EQ(*back, expected);
  // What an older console keeps of it: the same text without the new kinds.
  std::string older;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at + 1);
    if (!line.starts_with("closed ") && !line.starts_with("open ")) older += line;
  }
  auto old = traffic::DecodeTraffic(Gzipped(older));
  ASSERT_TRUE(old) << old.error().reason;
  for (auto& [id, p] : expected) p.sessions.clear();
  EXPECT_EQ(*old, expected);
}

TEST(TrafficFile, DamagedSessionLinesAreRefused) {
  const char* cases[] = {
      "closed 100 200 1\n",            // a field short
      "closed 200 100 1 2\n",          // ends before it starts
      "closed 1 2 3 -4\n",             // negative
      "open 100 200 1\n",              // a field short
      "open 200 100 1 2\n",            // seen before the start
      "open 1 2 3 4\nopen 5 6 7 8\n",  // two open
      "open 1 2 3 4\nclosed 1 2 3 4\n",  // ended after the open one
      "closed 1 2 3 4\nclosed 5 6 7 8\n",
  };
  for (const char* lines : cases) {
    auto got = traffic::DecodeTraffic(Gzipped(std::string("tarnvel-traffic 2\npeer a K 1 2 3 4\n") + lines + "end\n"));
    EXPECT_FALSE(got) << lines;
  }
  std::string many = "closed";
  for (int i = 0; i < 21; ++i) many += " 1 2 3 4";
  EXPECT_FALSE(traffic::DecodeTraffic(Gzipped("tarnvel-traffic 2\npeer a K 1 2 3 4\n" + many + "\nend\n")));
  EXPECT_FALSE(traffic::DecodeTraffic(Gzipped("tarnvel-traffic 2\nopen 1 2 3 4\nend\n")));  // before any peer
}
