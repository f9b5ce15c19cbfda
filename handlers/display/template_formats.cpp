/*
 * Turns byte counts, times and JSON values into page text. Byte counts share one scaling loop that
 * steps by 1000 or 1024. Relative times take the difference of two instants in nanoseconds and
 * round it with integers before a wording is picked. The overloads without now read the clock and
 * pass it on.
 */
#include "handlers/display/template_formats.h"

#include <fmt/format.h>

#include "lib/json/writer.h"

namespace display {
namespace {

// With unit 1000, 1500000 gives n = 1500; one pass makes div 1000000 and exp 1, so the text is
// "1.5 MB". The largest int64_t ends at exp 5 for either unit, the last of the six letters.
// Negative counts are below unit and print as plain bytes.
std::string ByteCount(int64_t b, int64_t unit, const char* letters, const char* suffix) {
  if (b < unit) return fmt::format("{} B", b);
  int64_t div = unit;
  int exp = 0;
  for (int64_t n = b / unit; n >= unit; n /= unit) {
    div *= unit;
    ++exp;
  }
  return fmt::format("{:.1f} {}{}", static_cast<double>(b) / static_cast<double>(div),
                     letters[exp], suffix);
}

// Elapsed nanoseconds in whole units, rounded half away from zero. Integer
// arithmetic alone: exact at any span, and the program needs no libm.
int64_t RoundedUnits(int64_t elapsedNanos, int64_t unitNanos) {
  int64_t units = elapsedNanos / unitNanos, rest = elapsedNanos % unitNanos;  // rest has the sign of elapsed
  int64_t away = rest >= 0 ? rest : -rest;
  // Comparing with unitNanos - away avoids doubling the remainder: 1.5 s gives 2, -1.5 s gives -2.
  if (away >= unitNanos - away) units += rest >= 0 ? 1 : -1;  // half a unit or more
  return units;
}

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kDay = 24 * kHour;

}  // namespace

std::string ByteCountDecimal(int64_t b) { return ByteCount(b, 1000, "kMGTPE", "B"); }
std::string ByteCountBinary(int64_t b) { return ByteCount(b, 1024, "KMGTPE", "iB"); }

bool Recent(const lib::Time& t, const lib::Time& now) {
  // Rounding comes first, so an age of 3599.5 s counts as 3600 and is not recent.
  return RoundedUnits(lib::SubNanos(now, t), kSecond) < 3600;
}
bool Recent(const lib::Time& t) { return Recent(t, lib::Time::Now()); }

std::string Timeago(const lib::Time& t, const lib::Time& now) {
  if (t.IsZero()) return "never";
  int64_t elapsed = lib::SubNanos(now, t);
  int64_t seconds = RoundedUnits(elapsed, kSecond);
  int64_t minutes = seconds / 60;
  int64_t hours = minutes / 60;
  // Days round from the elapsed time, not from hours: 36 hours reads "2 days ago", and 6.5 days
  // becomes 7 and shows the date.
  int64_t days = RoundedUnits(elapsed, kDay);
  // A time ahead of now has negative seconds and ends here too.
  if (seconds < 10) return "just now";
  if (seconds < 60) return fmt::format("{} secs ago", seconds);
  if (minutes == 1) return "1 min ago";
  if (minutes < 60) return fmt::format("{} mins ago", minutes);
  if (hours == 1) return "1 hour ago";
  if (hours < 24) return fmt::format("{} hours ago", hours);
  if (days == 1) return "yesterday";
  if (days < 7) return fmt::format("{} days ago", days);
  lib::CivilTime c = t.Civil();
  return fmt::format("{:02}-{:02}-{:02}", ((c.year % 100) + 100) % 100, c.month, c.day);
}
std::string Timeago(const lib::Time& t) { return Timeago(t, lib::Time::Now()); }

std::string FormatDate(const lib::Time& t) {
  lib::CivilTime c = t.Civil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string LocalMinute(int64_t unixSeconds) {
  lib::CivilTime t = lib::Time::FromUnixLocal(unixSeconds).Civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
}

lib::Result<std::string> Pprintf(const boost::json::value& v) {
  auto text = lib::json::Write(v, {.indent = "  "});
  if (!text) return lib::Fail(text.error());
  return *text;
}

}  // namespace display
