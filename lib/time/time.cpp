/*
 * Converts between Unix seconds and calendar dates in integer arithmetic and builds Time values
 * that carry a fixed UTC offset. Now and FromUnixLocal look up the zone offset for their instant;
 * Civil later adds it and splits the sum into days and seconds of the day, which String formats.
 * The one shared state is the atomic clockShift, which Now adds to the system clock.
 */
#include "lib/time/time.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <limits>

namespace lib {
namespace {

int32_t LocalOffset(int64_t unixSec) {
  std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm local{};
  // Zero, that is UTC, stands in when the C library cannot break the time down.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

// Rounds down where C++ division rounds towards zero: one second before 1970, -1 / 86400, gives
// day -1, so Civil is left with second 86399, 23:59:59.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Howard Hinnant's method, both ways.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Moves day 0 to 1 March of year 0, which puts the leap day last in the counted year. Day 0
  // becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1 January, and the last line
  // turns 1969 into 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Time::Time(int64_t unixSec, int32_t nsec, int32_t offsetSec)
    : unix_(unixSec), nsec_(nsec), offset_(offsetSec) {}

namespace {
std::atomic<int64_t> clockShift{0};
}  // namespace

void SetClockShift(int64_t seconds) { clockShift.store(seconds, std::memory_order_relaxed); }
int64_t ClockShift() { return clockShift.load(std::memory_order_relaxed); }

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ClockShift();
  return Time(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), LocalOffset(ts.tv_sec));
}

Time Time::FromUnixLocal(int64_t unixSec, int32_t nsec) {
  return Time(unixSec, nsec, LocalOffset(unixSec));
}

Time Time::FromUnixUTC(int64_t unixSec, int32_t nsec) { return Time(unixSec, nsec, 0); }

CivilTime Time::Civil() const {
  int64_t local = unix_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

std::string Time::String() const {
  CivilTime c = Civil();
  // Odd seconds of the offset are dropped: -19800 gives -330 minutes, printed as -0530.
  int off = offset_ / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}{:02}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, sign, off / 60, off % 60);
}

// Saturating a - b in nanoseconds, in 64-bit arithmetic only (32-bit boards
// have no 128-bit integers).
int64_t SubNanos(const Time& a, const Time& b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t secs = 0, nanos = 0, d = 0;
  bool over = __builtin_sub_overflow(a.UnixSeconds(), b.UnixSeconds(), &secs);
  over = over || __builtin_mul_overflow(secs, int64_t{1000000000}, &nanos);
  over = over || __builtin_add_overflow(nanos, int64_t{a.Nanoseconds()} - b.Nanoseconds(), &d);
  // An overflow needs differing seconds, so comparing them gives its direction.
  if (over) return a.UnixSeconds() >= b.UnixSeconds() ? kMax : kMin;
  return d;
}

}  // namespace lib
