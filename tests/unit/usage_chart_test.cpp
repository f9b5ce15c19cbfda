// The peer page's usage chart: bar geometry in proportion to the busiest day,
// the window's edges, each day's figures as its title, and the SVG as the
// page renders it (shapes and titles only: no script, no inline style).
#include "handlers/usage_chart.h"

#include <gtest/gtest.h>

#include "handlers/form_fields.h"
#include "handlers/handlers.h"
#include "lib/http/message.h"

namespace {

using handlers::UsageBar;

constexpr int64_t kToday = 20436;  // 2025-12-14

TEST(UsageChart, BarsFollowTheBusiestDay) {
  traffic::PeerTraffic p;
  p.days = {
      {kToday - 90, 1 << 30, 0},  // before the window: not drawn, not the scale
      {kToday - 89, 1000, 24},    // the window's first day, at the left
      {kToday - 10, 0, 0},        // a day without traffic draws nothing
      {kToday - 1, 1, 0},         // tiny: still one unit high
      {kToday, 1536, 512},        // the busiest day: full height
      {kToday + 1, 1 << 30, 0},   // a clock set back: not drawn
  };
  const std::vector<UsageBar> want{
      {0, 30, 30, "2025-09-16: received 1000 B, sent 24 B"},
      {88 * 4, 59, 1, "2025-12-13: received 1 B, sent 0 B"},
      {89 * 4, 0, 60, "2025-12-14: received 1.5 KiB, sent 512 B"},
  };
  EXPECT_EQ(handlers::UsageBars(p, kToday), want);
}

TEST(UsageChart, NoTrafficNoBars) {
  EXPECT_TRUE(handlers::UsageBars(traffic::PeerTraffic{}, kToday).empty());
  traffic::PeerTraffic huge;
  huge.days = {{kToday - 1, INT64_MAX / 2, 0}, {kToday, INT64_MAX, INT64_MAX}};
  auto bars = handlers::UsageBars(huge, kToday);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].height, 30);  // half of the busiest day, whose sum saturates
  EXPECT_EQ(bars[1].height, 60);
}

// The page draws the chart as plain SVG shapes with titles; a name-like title
// text is escaped, and nothing in it needs the content policy changed.
TEST(UsageChart, PeerPageDrawsTheChart) {
  handlers::PublishTrees();
  traffic::PeerTraffic p;
  p.rx = 3 << 20;
  p.tx = 1 << 20;
  p.days = {{kToday - 40, 100, 0}, {kToday, 2048, 1024}};
  config::WgPeer peer;
  peer.ID = "abc";
  handlers::PageData data{{"Auth", handlers::AuthData({"admin", true, true})}, {"Peer", handlers::PeerData(peer)}};
  data.Set("Errors", handlers::ErrorsData({}));
  data.Set("Traffic", handlers::PeerTrafficData(p, kToday));
  lib::http::ResponseWriter w;
  handlers::renderTemplate(w, "peer", std::move(data));
  std::string page(w.body());
  size_t at = page.find("<div id=\"peer-traffic\"");
  ASSERT_NE(at, std::string::npos) << page;
  std::string part = page.substr(at, page.find("</div>", at) - at);
  EXPECT_NE(part.find("Kept traffic: received 3.0 MiB, sent 1.0 MiB;"), std::string::npos) << part;
  EXPECT_NE(part.find("last 30 days: received 2.0 KiB, sent 1.0 KiB"), std::string::npos) << part;
  EXPECT_NE(part.find("viewBox=\"0 0 360 60\""), std::string::npos) << part;
  EXPECT_NE(part.find("<rect x=\"196\" y=\"58\" width=\"3\" height=\"2\" fill=\"currentColor\">"
                      "<title>2025-11-04: received 100 B, sent 0 B</title></rect>"),
            std::string::npos)
      << part;
  EXPECT_NE(part.find("<rect x=\"356\" y=\"0\" width=\"3\" height=\"60\" fill=\"currentColor\">"
                      "<title>2025-12-14: received 2.0 KiB, sent 1.0 KiB</title></rect>"),
            std::string::npos)
      << part;
  for (const char* banned : {"<script", "style=", "onload", "javascript:"}) {
    EXPECT_EQ(part.find(banned), std::string::npos) << banned;
  }
}

// The sessions' page data: the latest first, an open one ending "now".
TEST(UsageChart, SessionsLatestFirstAndOpenEndsNow) {
  traffic::PeerTraffic p;
  const int64_t t0 = 1'767'312'000;
  p.sessions = {{t0, t0 + 60, 1, 2, 0, false}, {t0 + 120, 0, 3, 4, t0 + 130, true}};
  handlers::PublishTrees();
  config::WgPeer peer;
  peer.ID = "abc";
  handlers::PageData data{{"Auth", handlers::AuthData({"admin", true, true})}, {"Peer", handlers::PeerData(peer)}};
  data.Set("Errors", handlers::ErrorsData({}));
  data.Set("Sessions", handlers::PeerSessionsData(p));
  lib::http::ResponseWriter w;
  handlers::renderTemplate(w, "peer", std::move(data));
  std::string page(w.body());
  size_t open = page.find("<td>now</td><td>3 B</td><td>4 B</td>");
  size_t ended = page.find("<td>1 B</td><td>2 B</td>");
  ASSERT_NE(open, std::string::npos) << page;
  ASSERT_NE(ended, std::string::npos) << page;
  EXPECT_LT(open, ended);
  // A stored peer without sessions shows no list.
  handlers::PageData none{{"Auth", handlers::AuthData({"admin", true, true})}, {"Peer", handlers::PeerData(peer)}};
  none.Set("Errors", handlers::ErrorsData({}));
  none.Set("Sessions", handlers::PeerSessionsData(traffic::PeerTraffic{}));
  lib::http::ResponseWriter empty;
  handlers::renderTemplate(empty, "peer", std::move(none));
  EXPECT_EQ(std::string(empty.body()).find("peer-sessions"), std::string::npos);
}

}  // namespace
