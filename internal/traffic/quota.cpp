/*
 * Reads a peer's quota settings and works out how much of the quota has been used. ParseQuota,
 * ParseQuotaPeriod and ParseResetDay turn text into values; the Check functions wrap them and
 * return a message, empty when the text is fine. QuotaOf joins the three values, PeriodOf turns a
 * period into a span of local day numbers whose end is not included, and UseInPeriod sums the kept
 * days inside it. ResetAt records the figures that UseInPeriod later subtracts.
 */
#include "internal/traffic/quota.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "lib/text/text.h"
#include "lib/time/time.h"

namespace traffic {
namespace {

struct Unit {
  std::string_view name;
  int64_t bytes;
};
// Names are compared whole and without regard to case, so "gb" finds GB, and the size is then
// shown in the spelling given here.
constexpr std::array<Unit, 8> kUnits{{
    {"kB", 1'000},
    {"MB", 1'000'000},
    {"GB", 1'000'000'000},
    {"TB", 1'000'000'000'000},
    {"KiB", int64_t{1} << 10},
    {"MiB", int64_t{1} << 20},
    {"GiB", int64_t{1} << 30},
    {"TiB", int64_t{1} << 40},
}};
// Six digits, because ParseQuota holds the fraction as millionths.
constexpr size_t kMaxFraction = 6;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

const Unit* UnitNamed(std::string_view name) {
  for (const Unit& u : kUnits) {
    if (lib::text::EqualFoldASCII(name, u.name)) return &u;
  }
  return nullptr;
}

// Stops at kMax instead of overflowing; b must not be negative.
int64_t Add(int64_t a, int64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

// "1.5 GiB" gives 1 unit and 500000 millionths, so 1073741824 + 536870912 = 1610612736 bytes.
lib::Result<QuotaSize> ParseQuota(std::string_view typed) {
  const lib::Error bad{"a size such as 50 GB, 500 MB or 1.5 GiB"};
  std::string_view s = Trim(typed);
  size_t number = s.find_first_not_of("0123456789.");
  // Zero means there is no number in front, npos that no unit follows it.
  if (number == 0 || number == std::string_view::npos) return std::unexpected(bad);
  const Unit* unit = UnitNamed(Trim(s.substr(number)));
  if (unit == nullptr) return std::unexpected(bad);
  std::string_view whole = s.substr(0, number), fraction;
  if (size_t dot = whole.find('.'); dot != std::string_view::npos) {
    fraction = whole.substr(dot + 1);
    whole = whole.substr(0, dot);
    // An empty fraction fails AllDigits, so "5. GB" is refused, and so is "1.2.3 GB", whose
    // fraction holds another dot. ".5 GB" fails below on its empty whole part.
    if (!AllDigits(fraction) || fraction.size() > kMaxFraction) return std::unexpected(bad);
  }
  if (!AllDigits(whole)) return std::unexpected(bad);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // Eighteen digits always fit in 64 bits, so the loop below cannot overflow. Leading zeros are
  // already gone and do not count.
  if (whole.size() > 18) return lib::Fail("too large");
  // Exact in 64-bit integers (a 32-bit board has no wider ones): the whole
  // units, then the millionths of one, rounded down to a byte.
  int64_t units = 0, millionths = 0;
  for (char c : whole) units = units * 10 + (c - '0');
  for (size_t i = 0; i < kMaxFraction; ++i) millionths = millionths * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  // Tested by division, before the multiplication that could overflow.
  if (units > kMax / unit->bytes) return lib::Fail("too large");
  int64_t part = millionths * unit->bytes / 1'000'000;  // under 10^6 times at most 2^40
  if (units * unit->bytes > kMax - part) return lib::Fail("too large");
  int64_t bytes = units * unit->bytes + part;
  // Rounding down can reach zero: 0.0001 kB is a tenth of a byte.
  if (bytes < 1) return lib::Fail("more than nothing: leave it empty for no quota");
  // Built from the trimmed digits, so "007.50 gib" comes back as "7.5 GiB".
  std::string text(whole);
  if (!fraction.empty()) (text += '.') += fraction;
  return QuotaSize{text + " " + std::string(unit->name), bytes};
}

std::optional<QuotaPeriod> ParseQuotaPeriod(std::string_view text) {
  // Empty means the default, a month; ParseResetDay likewise takes empty as the 1st.
  if (text.empty() || text == "month") return QuotaPeriod::Month;
  if (text == "week") return QuotaPeriod::Week;
  if (text == "day") return QuotaPeriod::Day;
  if (text == "total") return QuotaPeriod::Total;
  return std::nullopt;
}

std::optional<int> ParseResetDay(std::string_view text) {
  if (text.empty()) return 1;
  int day = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), day);
  // Day 28 is the last one that every month has, so PeriodOf can use it in any month.
  if (ec != std::errc() || end != text.data() + text.size() || !AllDigits(text) || day < 1 || day > 28) {
    return std::nullopt;
  }
  return day;
}

std::string CheckQuota(std::string_view typed) {
  if (Trim(typed).empty()) return {};
  auto size = ParseQuota(typed);
  if (size) return {};
  // Knows the general error by its first words, so the text of bad in ParseQuota and this test
  // have to change together.
  if (size.error().reason.starts_with("a size")) {
    return size.error().reason + " (GB and MB count in thousands, GiB and MiB in 1024s), or empty for none";
  }
  return size.error().reason;
}

std::string CheckQuotaPeriod(std::string_view text) {
  return ParseQuotaPeriod(text) ? "" : "month, week, day or total";
}

std::string CheckResetDay(std::string_view text) {
  return ParseResetDay(text) ? "" : "a day of the month from 1 to 28";
}

QuotaSpan PeriodOf(QuotaPeriod period, int resetDay, int64_t today) {
  switch (period) {
    case QuotaPeriod::Total: return {};
    case QuotaPeriod::Day: return {today, today + 1};
    case QuotaPeriod::Week: {
      // Adding 7 keeps the remainder from being negative for days before 1970. Day 20000, a
      // Friday, goes back 4 days to Monday 19996.
      int64_t monday = today - ((today % 7 + 7 + 3) % 7);  // 1970-01-01 was a Thursday
      return {monday, monday + 7};
    }
    case QuotaPeriod::Month: break;
  }
  int64_t y = 0;
  int m = 0, d = 0;
  lib::CivilFromDays(today, y, m, d);
  // Before the reset day the period began last month. With reset day 15, 2024-01-10 falls in the
  // period from 2023-12-15 up to 2024-01-15.
  if (d < resetDay && --m == 0) {
    m = 12;
    --y;
  }
  int64_t first = lib::DaysFromCivil(y, m, resetDay);
  int64_t ny = m == 12 ? y + 1 : y;
  int nm = m == 12 ? 1 : m + 1;
  return {first, lib::DaysFromCivil(ny, nm, resetDay)};
}

std::optional<PeerQuota> QuotaOf(const config::WgPeer& peer) {
  if (peer.Quota.empty()) return std::nullopt;
  auto size = ParseQuota(peer.Quota);
  auto period = ParseQuotaPeriod(peer.QuotaPeriod);
  auto day = ParseResetDay(peer.QuotaResetDay);
  // One unreadable setting is enough for the peer to count as having no quota.
  if (!size || !period || !day) return std::nullopt;
  return PeerQuota{*size, *period, *day};
}

int64_t UseInPeriod(const PeerTraffic& kept, const QuotaSpan& span) {
  const UseReset& r = kept.reset;
  if (!span.Turns()) {
    int64_t all = Add(kept.rx, kept.tx);
    return r.set ? std::max<int64_t>(0, all - r.allBytes) : all;
  }
  // Days past the period (a clock set back) are not in it.
  bool resetInside = r.set && r.day >= span.first && r.day < span.next;
  // A reset inside the period moves the start to its day, and what that day had before the reset
  // is taken off at the end. With a reset on day 103 at 40 bytes, and 60 bytes on day 103 and 10
  // on day 104, the use is 30; day 102 no longer counts.
  int64_t from = resetInside ? r.day : span.first, used = 0;
  for (const DayTraffic& d : kept.days) {
    if (d.day >= from && d.day < span.next) used = Add(used, Add(d.rx, d.tx));
  }
  return resetInside ? std::max<int64_t>(0, used - r.dayBytes) : used;
}

// Uses the kept record alone, so traffic the device counted since the last fold is not forgiven.
// The day's figure is 0 when today has no entry.
UseReset ResetAt(const PeerTraffic& kept, int64_t today) {
  int64_t day = 0;
  for (const DayTraffic& d : kept.days) {
    if (d.day == today) day = Add(d.rx, d.tx);
  }
  return UseReset{today, day, Add(kept.rx, kept.tx), true};
}

std::string DayText(int64_t day) {
  int64_t y = 0;
  int m = 0, d = 0;
  lib::CivilFromDays(day, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

}  // namespace traffic
