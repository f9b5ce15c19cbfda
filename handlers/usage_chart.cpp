/*
 * Turns a peer's kept traffic into plain template data. UsageBars first finds the busiest day of
 * the window, then scales each day's bar against it, and PeerTrafficData adds the totals.
 * PeerSessionsData builds its list independently. Days are whole numbers counted from the Unix
 * epoch, in UTC.
 */
#include "handlers/usage_chart.h"

#include <fmt/format.h>

#include <algorithm>

#include "handlers/display/template_formats.h"
#include "lib/time/time.h"

namespace handlers {
namespace {

namespace tmpl = lib::tmpl;

std::string DayText(int64_t day) {
  lib::CivilTime t = lib::Time::FromUnixUTC(day * 86400).Civil();
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

// The day's total, saturated rather than wrapped.
int64_t Total(const traffic::DayTraffic& d) {
  // Comparing with INT64_MAX - d.tx detects overflow without doing the addition; it relies on d.tx
  // not being negative.
  return d.rx > INT64_MAX - d.tx ? INT64_MAX : d.rx + d.tx;
}

}  // namespace

std::vector<UsageBar> UsageBars(const traffic::PeerTraffic& p, int64_t today) {
  // Both ends count, hence the + 1: a window of 10 days ending on day 100 would start on day 91.
  int64_t first = today - traffic::kTrafficDays + 1;
  int64_t busiest = 0;
  for (const traffic::DayTraffic& d : p.days) {
    if (d.day >= first && d.day <= today) busiest = std::max(busiest, Total(d));
  }
  std::vector<UsageBar> bars;
  // Without traffic in the window the division below would be by zero.
  if (busiest == 0) return bars;
  for (const traffic::DayTraffic& d : p.days) {
    int64_t total = Total(d);
    if (d.day < first || d.day > today || total == 0) continue;
    // In long double: the product of two large counts overflows int64_t.
    long double share = static_cast<long double>(total) / static_cast<long double>(busiest);
    // Adding 0.5 rounds to the nearest unit: 30 of a busiest 40 gives 45.5, cut to 45, while 1 of
    // 1000 gives 0 and is raised to 1 so the day still shows.
    int h = std::clamp(static_cast<int>(share * kChartHeight + 0.5L), 1, kChartHeight);
    // SVG's y grows downwards, so a bar of height 45 starts at y 15 to end on the bottom edge.
    bars.push_back({static_cast<int>(d.day - first) * kChartBarStep, kChartHeight - h, h,
                    DayText(d.day) + ": received " + display::ByteCountBinary(d.rx) + ", sent " +
                        display::ByteCountBinary(d.tx)});
  }
  return bars;
}

tmpl::Value PeerTrafficData(const traffic::PeerTraffic& p, int64_t today) {
  tmpl::List bars;
  for (const UsageBar& b : UsageBars(p, today)) {
    bars.push_back(tmpl::Record{{"X", int64_t{b.x}}, {"Y", int64_t{b.y}}, {"Height", int64_t{b.height}},
                                {"Width", int64_t{kChartBarStep - 1}}, {"Title", b.title}});
  }
  traffic::DayTraffic month = traffic::TrafficSince(p, today - 29);
  return tmpl::Record{
      {"ReceiveBytes", p.rx},          {"TransmitBytes", p.tx},
      {"MonthReceive", month.rx},      {"MonthTransmit", month.tx},
      {"Bars", std::move(bars)},       {"Width", int64_t{kChartWidth}},
      {"Height", int64_t{kChartHeight}},
  };
}

tmpl::Value PeerSessionsData(const traffic::PeerTraffic& p) {
  tmpl::List out;
  for (auto s = p.sessions.rbegin(); s != p.sessions.rend(); ++s) {
    out.push_back(tmpl::Record{{"Start", display::LocalMinute(s->start)},
                               {"End", s->open ? std::string("now") : display::LocalMinute(s->end)},
                               {"Open", s->open},
                               {"Received", s->rx},
                               {"Sent", s->tx}});
  }
  return out;
}

}  // namespace handlers
