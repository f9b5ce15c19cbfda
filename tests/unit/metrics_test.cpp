// Metrics: the exposition text and its escaping, the facts of one scrape
// (kept traffic, handshakes of the tunnel's own device, the interface, the
// process), this process's own figures from /proc, and the bearer token.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <ctime>
#include <set>

#include "access/metrics_token.h"
#include "config/settings.h"
#include "handlers/metrics_view.h"
#include "internal/traffic/store.h"
#include "lib/metrics/exposition.h"
#include "lib/procfs/self.h"
#include "lib/text/base64.h"
#include "tests/support/wg_keys.h"

namespace {

using testing_host::keys::kKey1;
using testing_host::keys::kKey2;
using testing_host::keys::kKey3;

// Both escapers get the same input, so the table shows where they differ: a double quote is
// escaped in a label value, which stands between quotes, and left alone in help text, which runs
// to the end of its line. Backslash and line feed are escaped in both. A byte that is not UTF-8
// becomes U+FFFD (EF BF BD), while valid UTF-8 passes through.
TEST(MetricsExposition, LabelValuesAndHelpAreEscaped) {
  const struct {
    std::string given, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8", "bad\xEF\xBF\xBDutf8"},
      {"} x 1\n# TYPE", "} x 1\\n# TYPE", "} x 1\\n# TYPE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::metrics::EscapeLabelValue(c.given), c.label) << c.given;
    EXPECT_EQ(lib::metrics::EscapeHelp(c.given), c.help) << c.given;
  }
}

// Samples carry no name of their own: each goes under the family opened last, so Family has to
// come before its Sample calls. A label with an empty value is still written, as name="", and a
// sample without labels gets no braces.
TEST(MetricsExposition, FamiliesThenTheirSamples) {
  lib::metrics::Exposition e;
  e.Family("a_total", "counter", "Some \\ help.");
  e.Sample({{"id", "x"}, {"name", "q\""}}, 5);
  e.Sample({{"id", "y"}, {"name", ""}}, -1);
  e.Family("b", "gauge", "B.");
  // The largest int64_t must come out digit for digit. Passed through a double it would round to
  // 9223372036854775808.
  e.Sample(9223372036854775807);
  EXPECT_EQ(e.Text(),
            "# HELP a_total Some \\\\ help.\n# TYPE a_total counter\n"
            "a_total{id=\"x\",name=\"q\\\"\"} 5\na_total{id=\"y\",name=\"\"} -1\n"
            "# HELP b B.\n# TYPE b gauge\nb 9223372036854775807\n");
}

// The whole text of a small scrape: each peer in each per-peer family, the
// one without a handshake left out of the handshake's.
TEST(MetricsText, PeersInterfaceAndProcess) {
  // The facts are filled in by hand, so this checks the rendering alone, with no device, store or
  // /proc behind it. What a peer leaves unset matters as much as what it sets: phone has no quota
  // and old has no handshake, and those samples must be missing rather than 0.
  handlers::MetricsFacts f;
  handlers::PeerMetrics phone;
  phone.id = "p1", phone.name = "Ann's \"phone\"", phone.address = "10.6.0.2/32";
  phone.received = 1500, phone.sent = 700, phone.handshakeAgo = 12, phone.online = true, phone.enabled = true;
  // Its traffic counters and its online and enabled flags keep their defaults, which are written
  // as 0 samples. Only the optional figures can drop out of the text.
  handlers::PeerMetrics old;
  old.id = "p2", old.name = "old\nlaptop", old.address = "10.6.0.3/32";
  old.quotaBytes = 2000000, old.quotaUsed = 2100000, old.overQuota = true;
  f.peers = {phone, old};
  f.iface = {"wg0", true, 51820, 1};
  f.process = {4096, 1700000000, "0.1.3", "240213.1011"};
  // The same label set, in the same order, is expected in each per-peer family. The apostrophe
  // stays as it is, the quotes get a backslash, and the line feed in the second name becomes a
  // backslash and an n, which keeps the sample on one line.
  const std::string labels1 = "{id=\"p1\",name=\"Ann's \\\"phone\\\"\",address=\"10.6.0.2/32\"}";
  const std::string labels2 = "{id=\"p2\",name=\"old\\nlaptop\",address=\"10.6.0.3/32\"}";
  // Comparing the whole text pins the order of the families, the order of peers within each, and
  // the wording of the help lines, so a change to any of these has to be made here too.
  EXPECT_EQ(handlers::MetricsText(f),
            "# HELP tarnvel_peer_received_bytes_total Bytes received from the peer, kept across restarts.\n"
            "# TYPE tarnvel_peer_received_bytes_total counter\n"
            "tarnvel_peer_received_bytes_total" + labels1 + " 1500\n"
            "tarnvel_peer_received_bytes_total" + labels2 + " 0\n"
            "# HELP tarnvel_peer_sent_bytes_total Bytes sent to the peer, kept across restarts.\n"
            "# TYPE tarnvel_peer_sent_bytes_total counter\n"
            "tarnvel_peer_sent_bytes_total" + labels1 + " 700\n"
            "tarnvel_peer_sent_bytes_total" + labels2 + " 0\n"
            "# HELP tarnvel_peer_latest_handshake_age_seconds Seconds since the peer's latest handshake; absent "
            "before its first.\n"
            "# TYPE tarnvel_peer_latest_handshake_age_seconds gauge\n"
            "tarnvel_peer_latest_handshake_age_seconds" + labels1 + " 12\n"
            "# HELP tarnvel_peer_online 1 while the peer's latest handshake is under three minutes old.\n"
            "# TYPE tarnvel_peer_online gauge\n"
            "tarnvel_peer_online" + labels1 + " 1\n"
            "tarnvel_peer_online" + labels2 + " 0\n"
            "# HELP tarnvel_peer_enabled 1 while the peer is enabled.\n"
            "# TYPE tarnvel_peer_enabled gauge\n"
            "tarnvel_peer_enabled" + labels1 + " 1\n"
            "tarnvel_peer_enabled" + labels2 + " 0\n"
            "# HELP tarnvel_peer_quota_bytes The peer's data quota in its period; absent without one.\n"
            "# TYPE tarnvel_peer_quota_bytes gauge\n"
            "tarnvel_peer_quota_bytes" + labels2 + " 2000000\n"
            "# HELP tarnvel_peer_quota_used_bytes Bytes the peer used in its quota's period; absent without a quota.\n"
            "# TYPE tarnvel_peer_quota_used_bytes gauge\n"
            "tarnvel_peer_quota_used_bytes" + labels2 + " 2100000\n"
            "# HELP tarnvel_peer_over_quota 1 while the peer's use in its period holds it off the device; absent "
            "without a quota.\n"
            "# TYPE tarnvel_peer_over_quota gauge\n"
            "tarnvel_peer_over_quota" + labels2 + " 1\n"
            "# HELP tarnvel_interface_up 1 while the tunnel's WireGuard interface runs.\n"
            "# TYPE tarnvel_interface_up gauge\n"
            "tarnvel_interface_up{interface=\"wg0\"} 1\n"
            "# HELP tarnvel_interface_listen_port The UDP port the interface listens on; the stored one while it "
            "is down.\n"
            "# TYPE tarnvel_interface_listen_port gauge\n"
            "tarnvel_interface_listen_port{interface=\"wg0\"} 51820\n"
            "# HELP tarnvel_interface_peers Peers on the interface; 0 while it is down.\n"
            "# TYPE tarnvel_interface_peers gauge\n"
            "tarnvel_interface_peers{interface=\"wg0\"} 1\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 4096\n"
            "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
            "# TYPE process_start_time_seconds gauge\n"
            "process_start_time_seconds 1700000000\n"
            "# HELP tarnvel_build_info The program's version and build stamp.\n"
            "# TYPE tarnvel_build_info gauge\n"
            "tarnvel_build_info{version=\"0.1.3\",build=\"240213.1011\"} 1\n");
}

// Turns a key's base64 text into the raw bytes a device reports. The argument must be a
// well-formed key: the decoded result is used without a check, and the copy runs for its decoded
// length, which has to fit the Key.
lib::wgctrl::Key KeyOf(const char* base64) {
  auto bytes = lib::text::Base64Decode(base64);
  lib::wgctrl::Key k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// The peers made here share one address and have no quota, so a test that needs a quota sets it
// afterwards.
config::WgPeer Stored(const char* id, const char* key, bool enabled) {
  config::WgPeer p;
  p.ID = id, p.Name = std::string("name ") + id, p.Address = "10.6.0.9/32", p.PublicKey = key, p.Enabled = enabled;
  return p;
}

// The kept traffic totals are state shared by the whole process. Clearing them on both sides of a
// test keeps totals from an earlier test out of this one and this one's out of the next.
class MetricsFactsTest : public ::testing::Test {
 protected:
  void SetUp() override { traffic::TrafficReset(); }
  void TearDown() override { traffic::TrafficReset(); }
};

// The kept totals plus what the device counted since the last fold, as the
// dashboard adds them; the handshakes of the tunnel's own device only (the
// same key on another device is another tunnel's peer); the device's port.
TEST_F(MetricsFactsTest, KeptTotalsAndTheTunnelsOwnDevice) {
  // The stored port differs from the 51820 the device reports below, so the result shows which of
  // the two was used.
  config::Config c;
  c.WgInterface = "wg0";
  c.WgSelf.ListenPort = "51999";
  c.WgPeers = {Stored("a", kKey1, true), Stored("b", kKey2, false), Stored("c", kKey3, true)};
  c.WgPeers[2].Quota = "1 kB", c.WgPeers[2].QuotaPeriod = "day";
  traffic::PeerTraffic kept;
  // lastRx and lastTx are the device's counters at the last fold, so only the growth since then is
  // added: 1000 + (150 - 100) = 1050 received and 2000 + (260 - 200) = 2060 sent.
  kept.key = kKey1, kept.rx = 1000, kept.tx = 2000, kept.lastRx = 100, kept.lastTx = 200;
  // The map is keyed by peer ID, while the entry also carries the public key it was counted for.
  // It has to be loaded before MetricsOf reads the totals.
  traffic::TrafficReset({{"a", kept}});
  lib::Time now = lib::Time::FromUnixLocal(1700000100);
  lib::wgctrl::Device own{"wg0", {}, 51820};
  own.Peers.push_back({KeyOf(kKey1), lib::Time::FromUnixLocal(1700000090), 150, 260, ""});
  own.Peers.push_back({KeyOf(kKey2), lib::Time::FromUnixLocal(1699990000), 5, 6, ""});
  // This device knows the third peer's key, with a handshake one second old. If devices were not
  // told apart, that peer would show as online with traffic.
  lib::wgctrl::Device other{"wg9", {}, 4000};
  other.Peers.push_back({KeyOf(kKey3), lib::Time::FromUnixLocal(1700000099), 1, 1, ""});

  // The foreign device comes first, so taking the first entry instead of matching the interface
  // name would fail the checks below.
  handlers::MetricsFacts f = handlers::MetricsOf(c, {other, own}, now);
  ASSERT_EQ(f.peers.size(), 3u);
  const handlers::PeerMetrics &a = f.peers[0], &b = f.peers[1], &cc = f.peers[2];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.name, "name a");
  EXPECT_EQ(a.address, "10.6.0.9/32");
  EXPECT_EQ(a.received, 1050);
  EXPECT_EQ(a.sent, 2060);
  EXPECT_EQ(a.handshakeAgo, 10);
  EXPECT_TRUE(a.online);
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(b.received, 5);  // nothing kept yet: the device's whole count
  // 1700000100 - 1699990000 = 10100 seconds, far beyond the three minutes that count as online.
  EXPECT_EQ(b.handshakeAgo, 10100);
  EXPECT_FALSE(b.online);
  EXPECT_FALSE(b.enabled);
  // The one byte counted on wg9 is not added.
  EXPECT_EQ(cc.received, 0);
  EXPECT_EQ(cc.handshakeAgo, std::nullopt);
  EXPECT_FALSE(cc.online);
  EXPECT_EQ(a.quotaBytes, std::nullopt);
  EXPECT_EQ(a.quotaUsed, std::nullopt);
  EXPECT_EQ(cc.quotaBytes, 1000);  // "1 kB" a day, nothing used yet
  // With a quota set, no use is reported as 0; without one, as for the first peer, the figure is
  // absent.
  EXPECT_EQ(cc.quotaUsed, 0);
  EXPECT_FALSE(cc.overQuota);
  EXPECT_EQ(f.iface.name, "wg0");
  EXPECT_TRUE(f.iface.up);
  EXPECT_EQ(f.iface.listenPort, 51820);
  // Counted from the device, not the configuration: three peers are stored, but two are on wg0,
  // one of them stored as disabled.
  EXPECT_EQ(f.iface.peers, 2);
  EXPECT_EQ(f.process.version, config::Version);
  EXPECT_EQ(f.process.build.find('\n'), std::string::npos);
  // The figure is optional, and value_or(0) makes a missing one fail here instead of throwing.
  EXPECT_GT(f.process.residentBytes.value_or(0), 0);

  // Down: the kept totals alone, the stored port (the default without one, none when unusable).
  const std::pair<std::string, int64_t> ports[] = {{"51999", 51999}, {"", 51820}, {"port", 0}, {"70000", 0}};
  for (const auto& [stored, shown] : ports) {
    c.WgSelf.ListenPort = stored;
    // Only the foreign device is passed, which is how a stopped tunnel looks. 70000 is refused
    // because a port ends at 65535.
    f = handlers::MetricsOf(c, {other}, now);
    EXPECT_FALSE(f.iface.up);
    EXPECT_EQ(f.iface.listenPort, shown) << stored;
    EXPECT_EQ(f.iface.peers, 0);
    // Back to 1000 from 1050: the earlier call added the device's growth to its answer only and
    // did not fold it into the store.
    EXPECT_EQ(f.peers[0].received, 1000);
    EXPECT_EQ(f.peers[0].handshakeAgo, std::nullopt);
  }
}

TEST(ProcFigures, TheFieldsOfTheKernelsFiles) {
  // The resident count is the second field, after the total size, so a line with one field gives
  // no value.
  EXPECT_EQ(lib::procfs::ResidentPages("2500 321 100 1 0 200 0\n").value(), 321);
  EXPECT_FALSE(lib::procfs::ResidentPages("2500\n"));
  // A name with spaces and parentheses of its own.
  std::string stat = "77 (a) b) (c) S 1 77 77 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 4 0 123456 10000 300\n";
  // The start time is field 22, counted from the last closing parenthesis because the name may
  // contain some itself. Here the name is "a) b) (c"; counting from the first one would shift the
  // fields by two and give 4.
  EXPECT_EQ(lib::procfs::StartTicks(stat).value(), 123456);
  EXPECT_FALSE(lib::procfs::StartTicks("77 (x) S 1 2\n"));
  EXPECT_FALSE(lib::procfs::StartTicks("no name"));
  EXPECT_EQ(lib::procfs::BootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n").value(), 1700000000);
  // The word must match whole: btimex only begins like btime.
  EXPECT_FALSE(lib::procfs::BootTime("cpu 1\nbtimex 5\n"));
  EXPECT_FALSE(lib::procfs::BootTime("btime -5\n"));
}

TEST(ProcFigures, ThisProcess) {
  int64_t rss = lib::procfs::ResidentBytes().value();
  EXPECT_GT(rss, 0);
  // The kernel counts pages, so the figure in bytes has to be a multiple of the page size.
  EXPECT_EQ(rss % ::sysconf(_SC_PAGESIZE), 0);
  int64_t start = lib::procfs::StartTimeSeconds().value();
  int64_t now = std::time(nullptr);
  EXPECT_LE(start, now);
  EXPECT_GT(start, now - 3600);  // this test program started within the hour
  EXPECT_EQ(lib::procfs::StartTimeSeconds().value(), start);
}

// The scheme's letter case does not matter and spaces around the token are dropped, but at least
// one space must follow the scheme, and a token with a space inside is refused, not cut short.
TEST(MetricsToken, BearerHeaders) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Bearer abc-_x", "abc-_x"},
      {"bearer abc", "abc"},
      {"BEARER   abc  ", "abc"},
      {" Bearer abc", "abc"},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic YWRtaW46cHc=", std::nullopt},
      {"Bearer a b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, token] : cases) {
    auto got = gate::BearerToken(header);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, token) << header;
  }
}

TEST(MetricsToken, MadeLongAndRandomAndKeptOnlyAsItsHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    gate::MetricsToken t = gate::NewMetricsToken();
    // 256 bits at 6 bits a character need 43 characters, without padding.
    EXPECT_EQ(t.token.size(), 43u);  // 32 bytes, URL-safe base64
    EXPECT_EQ(t.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The hash is taken over the token's text, as a client sends it, not over the random bytes
    // behind it.
    EXPECT_EQ(t.hash, gate::MetricsTokenHash(t.token));
    EXPECT_EQ(t.hash.find(t.token), std::string::npos);
    EXPECT_TRUE(seen.insert(t.token).second);
  }
  // The hash is SHA-256: the known digest of "abc".
  EXPECT_EQ(gate::MetricsTokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The given token is hashed and compared with the stored hex digits, whose letter case does not
// matter. A stored value that is empty, one digit short or long, or not hex matches nothing.
TEST(MetricsToken, OnlyTheTokenOfTheStoredHashMatches) {
  const std::string token = "tok";
  const std::string hash = gate::MetricsTokenHash(token);
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    std::string token, stored;
    bool matches;
  } cases[] = {
      {token, hash, true},
      {token, upper, true},
      {"tok ", hash, false},
      {"to", hash, false},
      {"", hash, false},
      {hash, hash, false},  // the hash itself is no token
      {token, hash.substr(0, 63), false},
      {token, hash + "0", false},
      {token, "", false},
      {token, std::string(64, 'z'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate::MetricsTokenMatches(c.token, c.stored), c.matches) << c.token << " / " << c.stored;
  }
}

}  // namespace
