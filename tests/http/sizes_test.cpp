// A console at the size it accepts: 10,000 peers in its file (larger than
// the 4 MiB the file was once held to) and 90 days of traffic history for
// every one of them. It starts, answers its login page, its dashboard and
// its other pages (server, peers, status, backup), and at a clean stop
// writes the history back whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/identity.h"
#include "internal/traffic/ledger.h"
#include "lib/time/time.h"
#include "tests/support/console.h"
#include "tests/support/peer_record.h"
#include "tests/support/text_file.h"

namespace {

using testhttp::Console;

constexpr int kPeers = 10'000;

config::Config TenThousandPeers() {
  config::Config c = config::Decode(testhttp::SetUpConfig("admin", "pw"), nullptr);
  c.NetworkCIDR = "10.6.0.0/18";
  c.WgPeersNull = false;
  for (int i = 0; i < kPeers; ++i) {
    auto k = config::NewKeyPair();
    c.WgPeers.push_back(testing_host::Client({.id = fmt::format("peer{:016}", i), .name = fmt::format("Peer {}", i),
                                              .address = fmt::format("10.6.{}.{}", (i + 2) / 256, (i + 2) % 256),
                                              .publicKey = k->PublicKey, .privateKey = k->PrivateKey}));
  }
  return c;
}

// Every peer with traffic on each of the 90 days up to today.
traffic::TrafficState History(const config::Config& c, int64_t today) {
  traffic::TrafficState state;
  for (const config::WgPeer& p : c.WgPeers) {
    traffic::PeerTraffic& t = state[p.ID];
    t.key = p.PublicKey;
    for (int64_t d = today - traffic::kTrafficDays + 1; d <= today; ++d) {
      t.days.push_back({d, 1'000'000'000 + d, 2'000'000'000 + d});
      t.rx += t.days.back().rx;
      t.tx += t.days.back().tx;
    }
  }
  return state;
}

TEST(Sizes, TenThousandPeersStartAndKeepTheirNinetyDays) {
  config::Config cfg = TenThousandPeers();
  std::string text = config::Encode(cfg);
  ASSERT_GT(text.size(), size_t{4} << 20);
  Console c(text);
  ASSERT_TRUE(c.Running()) << c.Log();
  // The history is put in place while the console is stopped, as a console
  // of this size would find it at its start.
  ASSERT_TRUE(c.Terminate(std::chrono::seconds(30)));
  int64_t today = traffic::DayNumber(lib::Time::Now());
  traffic::TrafficState history = History(cfg, today);
  ASSERT_TRUE(testing_support::WriteFile((c.Dir() / "tarnvel-traffic.state").string(), *traffic::EncodeTraffic(history),
                                         0600));
  c.Restart();
  ASSERT_TRUE(c.Running()) << c.Log();

  EXPECT_EQ(c.Get("/login").status, 200);
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  // The dashboard shows them 50 a page: the last peer on the last page, and found by its name.
  testhttp::Response dashboard = c.Get("/network", cookie);
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_NE(dashboard.body.find("Page 1 of 200"), std::string::npos);
  for (const char* target : {"/network?page=200", "/network?q=Peer+9999"}) {
    testhttp::Response shown = c.Get(target, cookie);
    EXPECT_EQ(shown.status, 200) << target;
    EXPECT_NE(shown.body.find(">Peer 9999<"), std::string::npos) << target;
  }
  for (const char* page : {"/server", "/peer", "/peer/peer0000000000009999", "/wgstatus", "/server/backup"}) {
    EXPECT_EQ(c.Get(page, cookie).status, 200) << page;
  }
  EXPECT_EQ(c.Log().find("Traffic totals: ./tarnvel-traffic.state"), std::string::npos) << c.Log().substr(0, 2000);

  ASSERT_TRUE(c.Terminate(std::chrono::seconds(60)));  // a clean stop writes the history
  auto kept = traffic::DecodeTraffic(testing_support::ReadFile((c.Dir() / "tarnvel-traffic.state").string()));
  ASSERT_TRUE(kept) << kept.error().reason;
  ASSERT_EQ(kept->size(), static_cast<size_t>(kPeers));
  // A day that ended meanwhile lets the oldest one go.
  size_t days = static_cast<size_t>(traffic::kTrafficDays) - (traffic::DayNumber(lib::Time::Now()) == today ? 0 : 1);
  for (const auto& [id, t] : *kept) {
    ASSERT_EQ(t.days.size(), days) << id;
    ASSERT_EQ(t.rx, history[id].rx) << id;
    ASSERT_EQ(t.days.back(), history[id].days.back()) << id;
  }
}

}  // namespace
