/*
 * Turns a peer's quota and its use into the values a page shows, and works out that use from the
 * kept record plus what the device has counted since. Both entry points read the quota with
 * traffic::QuotaOf and derive the period from the day number of now.
 */
#include "handlers/quota_view.h"

#include <algorithm>

#include "handlers/display/template_formats.h"
#include "internal/traffic/quota.h"

namespace handlers {

namespace tmpl = lib::tmpl;

namespace {

// The use in the quota's own units: decimal for GB and MB, binary for GiB and MiB.
std::string InUnitsOf(const traffic::QuotaSize& size, int64_t bytes) {
  bool binary = size.text.ends_with("iB");
  return binary ? display::ByteCountBinary(bytes) : display::ByteCountDecimal(bytes);
}

std::string PeriodText(const traffic::PeerQuota& q, const traffic::QuotaSpan& span) {
  if (!span.Turns()) return "in all";
  if (q.period == traffic::QuotaPeriod::Day) return "today, " + traffic::DayText(span.first);
  // span.next is the first day of the next period, so the last day shown is one earlier: next
  // 2027-01-01 gives "to 2026-12-31".
  return "from " + traffic::DayText(span.first) + " to " + traffic::DayText(span.next - 1);
}

}  // namespace

std::optional<tmpl::Value> QuotaData(const config::WgPeer& peer, int64_t use, bool over, const lib::Time& now) {
  auto q = traffic::QuotaOf(peer);
  if (!q) return std::nullopt;
  traffic::QuotaSpan span = traffic::PeriodOf(q->period, q->resetDay, traffic::DayNumber(now));
  // Capped for the bar and the percentage: 3,000,000 bytes used of 2,000,000 give 2,000,000 and
  // 100, while "Used" still tells the full use.
  int64_t shown = std::min(use, q->size.bytes);
  return tmpl::Record{
      {"Size", q->size.text},
      {"Used", InUnitsOf(q->size, use)},
      {"UsedBytes", shown},
      {"Bytes", q->size.bytes},
      {"Percent", static_cast<int64_t>(static_cast<double>(shown) * 100.0 / static_cast<double>(q->size.bytes))},
      {"Period", PeriodText(*q, span)},
      {"Turns", span.Turns() ? traffic::DayText(span.next) : std::string()},
      {"Over", over},
  };
}

int64_t UseAsFolded(const config::WgPeer& peer, const traffic::PeerTraffic& kept, const device::CPeer* live,
                    const lib::Time& now) {
  auto q = traffic::QuotaOf(peer);
  if (!q) return 0;
  int64_t today = traffic::DayNumber(now);
  int64_t used = traffic::UseInPeriod(kept, traffic::PeriodOf(q->period, q->resetDay, today));
  traffic::PeerUsage folded = traffic::UsageAsFolded(&kept, peer, live, today);
  // The folded totals include the kept ones, so the difference, both directions added, is only
  // what the next fold will bring.
  int64_t grown = (folded.rx - kept.rx) + (folded.tx - kept.tx);
  // Compared before adding, because signed overflow is undefined; a sum too large stays at
  // INT64_MAX.
  return used > INT64_MAX - grown ? INT64_MAX : used + grown;
}

}  // namespace handlers
