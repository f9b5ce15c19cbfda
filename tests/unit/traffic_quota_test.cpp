// Data quotas: the typed sizes (decimal and binary units), the periods and
// their turns, the use in a period with a reset, the reset's line in the
// state file, the keys in the configuration file (absent unless set), and
// the one in-force check with each of its reasons.
#include "internal/traffic/quota.h"

#include <gtest/gtest.h>

#include "internal/traffic/store.h"
#include "internal/tunnel/in_force.h"
#include "lib/text/gzip.h"
#include "lib/time/time.h"
#include "tests/support/gunzip.h"

namespace {

using traffic::QuotaPeriod;

int64_t Day(int y, int m, int d) { return lib::DaysFromCivil(y, m, d); }

TEST(Quota, SizesAreReadInTheirUnits) {
  struct Case {
    const char* typed;
    const char* text;  // canonical; empty: refused
    int64_t bytes;
  } cases[] = {
      {"50 GB", "50 GB", 50'000'000'000},
      {"500 MB", "500 MB", 500'000'000},
      {"1.5 GiB", "1.5 GiB", 1'610'612'736},
      {"1.5gib", "1.5 GiB", 1'610'612'736},
      {"  2MB ", "2 MB", 2'000'000},
      {"2 mib", "2 MiB", 2'097'152},
      {"050 GB", "50 GB", 50'000'000'000},
      {"2.50 MB", "2.5 MB", 2'500'000},
      {"2.0 GB", "2 GB", 2'000'000'000},
      {"1 KiB", "1 KiB", 1024},
      {"3 KB", "3 kB", 3000},
      {"0.000001 KB", "", 0},  // less than a byte
      {"1.000001 MB", "1.000001 MB", 1'000'001},
      {"9000000 TB", "9000000 TB", 9'000'000'000'000'000'000},
      {"10000000 TB", "", 0},
      {"9223372036854775807 kB", "", 0},
      {"8589934591.999999 GiB", "8589934591.999999 GiB", 9'223'372'036'854'774'734},
      {"999999999999999999 TB", "", 0},
      {"0 GB", "", 0},
      {"", "", 0},
      {"50", "", 0},
      {"GB", "", 0},
      {"1.2.3 GB", "", 0},
      {"-5 GB", "", 0},
      {"5 XB", "", 0},
      {".5 GB", "", 0},
      {"5. GB", "", 0},
      {"0.0000001 GB", "", 0},
      {"5 G B", "", 0},
      {"5 GB;", "", 0},
  };
  for (const Case& c : cases) {
    auto got = traffic::ParseQuota(c.typed);
    if (*c.text == '\0') {
      EXPECT_FALSE(got) << c.typed;
      continue;
    }
    ASSERT_TRUE(got) << c.typed << ": " << got.error().reason;
    EXPECT_EQ(got->text, c.text) << c.typed;
    EXPECT_EQ(got->bytes, c.bytes) << c.typed;
  }
  EXPECT_EQ(traffic::CheckQuota(""), "");
  EXPECT_EQ(traffic::CheckQuota("1.5 GiB"), "");
  EXPECT_EQ(traffic::CheckQuota("lots"),
            "a size such as 50 GB, 500 MB or 1.5 GiB (GB and MB count in thousands, GiB and MiB in 1024s), or empty "
            "for none");
  EXPECT_EQ(traffic::CheckQuota("0 MB"), "more than nothing: leave it empty for no quota");
  EXPECT_EQ(traffic::CheckQuotaPeriod("year"), "month, week, day or total");
  EXPECT_EQ(traffic::CheckResetDay("29"), "a day of the month from 1 to 28");
  for (const char* day : {"0", "29", "-1", "+1", "1.0", "01x", " 1"}) EXPECT_FALSE(traffic::ParseResetDay(day)) << day;
  EXPECT_EQ(traffic::ParseResetDay("28"), 28);
  EXPECT_EQ(traffic::ParseResetDay(""), 1);
}

TEST(Quota, PeriodsTurnOnTheirDays) {
  struct Case {
    QuotaPeriod period;
    int resetDay;
    int64_t today, first, next;
  } cases[] = {
      {QuotaPeriod::Month, 1, Day(2026, 12, 15), Day(2026, 12, 1), Day(2027, 1, 1)},
      {QuotaPeriod::Month, 1, Day(2026, 12, 1), Day(2026, 12, 1), Day(2027, 1, 1)},
      {QuotaPeriod::Month, 1, Day(2026, 12, 31), Day(2026, 12, 1), Day(2027, 1, 1)},
      {QuotaPeriod::Month, 15, Day(2026, 12, 14), Day(2026, 11, 15), Day(2026, 12, 15)},
      {QuotaPeriod::Month, 15, Day(2026, 12, 15), Day(2026, 12, 15), Day(2027, 1, 15)},
      {QuotaPeriod::Month, 28, Day(2027, 1, 5), Day(2026, 12, 28), Day(2027, 1, 28)},
      {QuotaPeriod::Month, 28, Day(2028, 2, 29), Day(2028, 2, 28), Day(2028, 3, 28)},
      {QuotaPeriod::Week, 1, Day(2027, 1, 2), Day(2026, 12, 28), Day(2027, 1, 4)},  // a Saturday
      {QuotaPeriod::Week, 1, Day(2026, 12, 28), Day(2026, 12, 28), Day(2027, 1, 4)},  // a Monday
      {QuotaPeriod::Week, 1, Day(2027, 1, 3), Day(2026, 12, 28), Day(2027, 1, 4)},  // a Sunday
      {QuotaPeriod::Week, 1, Day(1970, 1, 1), Day(1969, 12, 29), Day(1970, 1, 5)},
      {QuotaPeriod::Day, 1, Day(2027, 1, 2), Day(2027, 1, 2), Day(2027, 1, 3)},
  };
  for (const Case& c : cases) {
    traffic::QuotaSpan span = traffic::PeriodOf(c.period, c.resetDay, c.today);
    EXPECT_EQ(traffic::DayText(span.first), traffic::DayText(c.first)) << traffic::DayText(c.today);
    EXPECT_EQ(traffic::DayText(span.next), traffic::DayText(c.next)) << traffic::DayText(c.today);
    EXPECT_TRUE(span.Turns());
  }
  EXPECT_FALSE(traffic::PeriodOf(QuotaPeriod::Total, 1, Day(2027, 1, 2)).Turns());
  EXPECT_EQ(traffic::DayText(Day(2027, 1, 1)), "2027-01-01");
}

// The days of the period count, a reset inside it forgives what came before
// it (that day's share included), and a day past the period (a clock set
// back) does not count.
TEST(Quota, UseInThePeriodWithAReset) {
  const int64_t dec1 = Day(2026, 12, 1), jan1 = Day(2027, 1, 1);
  traffic::PeerTraffic kept;
  kept.rx = 1000;
  kept.tx = 500;
  kept.days = {{dec1 - 3, 100, 0}, {dec1, 10, 20}, {dec1 + 9, 300, 40}, {jan1, 7, 0}};
  traffic::QuotaSpan december{dec1, jan1};
  EXPECT_EQ(traffic::UseInPeriod(kept, december), 370);
  EXPECT_EQ(traffic::UseInPeriod(kept, traffic::QuotaSpan{}), 1500);
  // Reset on the tenth after 200 of its 340 bytes.
  traffic::PeerTraffic reset = kept;
  reset.days[2] = {dec1 + 9, 200, 0};
  reset.reset = traffic::ResetAt(reset, dec1 + 9);
  EXPECT_EQ(reset.reset, (traffic::UseReset{dec1 + 9, 200, 1500, true}));
  reset.days[2] = {dec1 + 9, 300, 40};
  reset.rx += 140;
  EXPECT_EQ(traffic::UseInPeriod(reset, december), 140);
  EXPECT_EQ(traffic::UseInPeriod(reset, traffic::QuotaSpan{}), 140);
  // A reset from an earlier period forgives nothing of this one.
  EXPECT_EQ(traffic::UseInPeriod(reset, traffic::QuotaSpan{jan1, jan1 + 31}), 7);
}

TEST(Quota, TheResetIsKeptInTheStateFile) {
  traffic::TrafficState state;
  state["a"] = traffic::PeerTraffic{"K", 10, 20, 3, 4, {{10, 5, 6}}};
  state["a"].reset = {10, 11, 30, true};
  state["b"] = traffic::PeerTraffic{"L", 1, 1, 0, 0, {}};
  std::string file = *traffic::EncodeTraffic(state);
  EXPECT_EQ(testing_support::Gunzipped(file),
            "tarnvel-traffic 2\n"
            "peer a K 10 20 3 4\n"
            "days 10 5 6\n"
            "reset 10 11 30\n"
            "peer b L 1 1 0 0\n"
            "end\n");
  auto back = traffic::DecodeTraffic(file);
  ASSERT_TRUE(back) << back.error().reason;
  EXPECT_EQ(*back, state);
  for (const char* lines : {"reset 1 2\n", "reset 1 2 -3\n", "reset 1 2 3\nreset 1 2 3\n"}) {
    auto got = traffic::DecodeTraffic(
        *lib::text::Gzip(std::string("tarnvel-traffic 2\npeer a K 1 2 3 4\n") + lines + "end\n"));
    EXPECT_FALSE(got) << lines;
  }
  EXPECT_FALSE(traffic::DecodeTraffic(*lib::text::Gzip("tarnvel-traffic 2\nreset 1 2 3\nend\n")));
}

// The store gives the use of the peers with a quota only, and a reset
// forgives what the kept record had counted by then.
TEST(Quota, TheStoreKeepsTheUseAndItsReset) {
  const int64_t today = Day(2026, 12, 15);
  traffic::TrafficState state;
  state["a"] = traffic::PeerTraffic{"K", 3000, 1000, 0, 0, {{today - 20, 500, 500}, {today, 2500, 500}}};
  state["b"] = traffic::PeerTraffic{"L", 9, 9, 0, 0, {{today, 9, 9}}};
  traffic::TrafficReset(state);
  config::WgPeer a, b, c;
  a.ID = "a", a.Quota = "2 kB", a.QuotaPeriod = "month", a.QuotaResetDay = "1";
  b.ID = "b";  // no quota
  c.ID = "c", c.Quota = "1 MB";  // no record yet
  const config::WgPeer* peers[] = {&a, &b, &c};
  EXPECT_EQ(traffic::TrafficPeriodUse(peers, today), (std::map<std::string, int64_t>{{"a", 3000}, {"c", 0}}));
  EXPECT_TRUE(traffic::TrafficResetUse("a", today));
  EXPECT_FALSE(traffic::TrafficResetUse("c", today));
  EXPECT_EQ(traffic::TrafficPeriodUse(peers, today).at("a"), 0);
  EXPECT_EQ(traffic::TrafficOf("a").reset, (traffic::UseReset{today, 3000, 4000, true}));
  traffic::TrafficReset();
}

// The three keys follow the peer's others, each only when set; a record
// without them keeps its bytes.
TEST(Quota, TheFileKeysAreWrittenOnlyWhenSet) {
  config::Config c;
  c.WgPeers.resize(2);
  c.WgPeersNull = false;
  const std::string without = config::Encode(c);
  c.WgPeers[1].Quota = "1.5 GiB";
  c.WgPeers[1].QuotaPeriod = "month";
  c.WgPeers[1].QuotaResetDay = "15";
  std::string text = config::Encode(c);
  EXPECT_NE(text.find("\"PersistentKeepalive\": \"\",\n      \"Quota\": \"1.5 GiB\",\n      \"QuotaPeriod\": "
                      "\"month\",\n      \"QuotaResetDay\": \"15\"\n    }"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Quota\""), text.rfind("Quota\""));
  std::string err;
  EXPECT_EQ(config::Decode(text, &err), c);
  EXPECT_EQ(err, "");
  c.WgPeers[1].Quota = c.WgPeers[1].QuotaPeriod = c.WgPeers[1].QuotaResetDay = "";
  EXPECT_EQ(config::Encode(c), without);
}

// Each reason on its own and together; a stored quota that does not read
// (a hand edit) never holds a peer off.
TEST(InForce, EnabledNotExpiredAndWithinItsQuota) {
  const lib::Time now = lib::Time::FromUnixUTC(Day(2026, 12, 15) * 86400 + 3600);
  struct Case {
    const char* what;
    bool enabled;
    std::string expires, quota;
    int64_t use;
    tunnel::Standing standing;
  } cases[] = {
      {"plain", true, "", "", 0, {false, false, false}},
      {"disabled", false, "", "", 0, {true, false, false}},
      {"expired", true, "2026-12-15", "", 0, {false, true, false}},
      {"under its quota", true, "", "2 MB", 1'999'999, {false, false, false}},
      {"at its quota", true, "", "2 MB", 2'000'000, {false, false, true}},
      {"over it", true, "", "2 MB", 3'000'000, {false, false, true}},
      {"disabled and over", false, "", "2 MB", 3'000'000, {true, false, true}},
      {"every reason", false, "2026-01-01", "1 KB", 1000, {true, true, true}},
      {"a quota that does not read", true, "", "lots", 3'000'000, {false, false, false}},
      {"use without a quota", true, "", "", 3'000'000, {false, false, false}},
  };
  config::Config c;
  std::map<std::string, int64_t> use;
  for (const Case& k : cases) {
    config::WgPeer p;
    p.ID = k.what;
    p.Enabled = k.enabled;
    p.Expires = k.expires;
    p.Quota = k.quota;
    EXPECT_EQ(tunnel::StandingOf(p, now, k.use), k.standing) << k.what;
    c.WgPeers.push_back(p);
    use[k.what] = k.use;
  }
  config::Config inForce = tunnel::InForceWith(c, now, use);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(inForce.WgPeers[i].Enabled, cases[i].standing.InForce()) << cases[i].what;
    EXPECT_EQ(inForce.WgPeers[i].Quota, cases[i].quota);  // the record keeps its settings
  }
}

}  // namespace
