// A peer's data quota: the typed size ("50 GB", "500 MB", "1.5 GiB"; GB and
// MB decimal, GiB and MiB binary), its period (a month from a reset day, a
// week from Monday, a day, or the total), and the use in the period worked
// out from the kept daily figures, less what a "Reset use" forgave. Pure.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "internal/traffic/ledger.h"
#include "lib/error/error.h"

namespace traffic {

// A typed size in canonical form (number without leading or trailing zeros,
// one space, the unit as the page writes it), and its bytes.
struct QuotaSize {
  std::string text;
  int64_t bytes = 0;
};
lib::Result<QuotaSize> ParseQuota(std::string_view typed);

enum class QuotaPeriod { Month, Week, Day, Total };
// "month", "week", "day", "total"; empty reads as "month".
std::optional<QuotaPeriod> ParseQuotaPeriod(std::string_view text);
// The reset day of a month period, "1" to "28"; empty reads as 1.
std::optional<int> ParseResetDay(std::string_view text);

// Why a typed value cannot be used; empty when it can.
std::string CheckQuota(std::string_view typed);
std::string CheckQuotaPeriod(std::string_view text);
std::string CheckResetDay(std::string_view text);

// The days (local day numbers) of the period that holds today: from first,
// up to but not including next. The total has neither end.
struct QuotaSpan {
  int64_t first = std::numeric_limits<int64_t>::min();
  int64_t next = std::numeric_limits<int64_t>::max();
  bool Turns() const { return next != std::numeric_limits<int64_t>::max(); }
};
QuotaSpan PeriodOf(QuotaPeriod period, int resetDay, int64_t today);

// A peer's quota as stored and read: none when it has none or its stored
// values do not read (a hand edit), so that such a peer is never held off.
struct PeerQuota {
  QuotaSize size;
  QuotaPeriod period = QuotaPeriod::Month;
  int resetDay = 1;
};
std::optional<PeerQuota> QuotaOf(const config::WgPeer& peer);

// What the kept record counts in the period span: the daily figures of its
// days (the all-time totals for the total), less what the last reset
// forgave when it lies in the period.
int64_t UseInPeriod(const PeerTraffic& kept, const QuotaSpan& span);

// The mark a "Reset use" leaves at today: what the peer had used so far.
UseReset ResetAt(const PeerTraffic& kept, int64_t today);

// "YYYY-MM-DD" of a local day number.
std::string DayText(int64_t day);

}  // namespace traffic
