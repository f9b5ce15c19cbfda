// The peer page's usage chart: one bar per day of the kept window, drawn on
// the server as SVG shapes (no script, no inline style), each bar with the
// day's figures as its title; and the page data of a peer's kept traffic
// and sessions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "handlers/render.h"
#include "internal/traffic/ledger.h"

namespace handlers {

// The chart's drawing area, in SVG user units: kChartBarStep per day.
inline constexpr int kChartBarStep = 4;
inline constexpr int kChartWidth = static_cast<int>(traffic::kTrafficDays) * kChartBarStep;
inline constexpr int kChartHeight = 60;

struct UsageBar {
  int x = 0, y = 0, height = 0;  // width kChartBarStep - 1, standing on the bottom
  std::string title;             // "2026-12-14: received 1.5 KiB, sent 300 B"
  friend bool operator==(const UsageBar&, const UsageBar&) = default;
};

// A bar for each day of the window ending today that has traffic (the
// oldest at the left), its height in proportion to the busiest day's, at
// least one unit.
std::vector<UsageBar> UsageBars(const traffic::PeerTraffic& p, int64_t today);

// "Traffic": the totals, the last 30 days and the bars, for the template.
lib::tmpl::Value PeerTrafficData(const traffic::PeerTraffic& p, int64_t today);

// "Sessions": the kept sessions, the latest first, each with "Start" and
// "End" as local "2027-01-02 05:58" ("now" while open), "Open", "Received"
// and "Sent".
lib::tmpl::Value PeerSessionsData(const traffic::PeerTraffic& p);

}  // namespace handlers
