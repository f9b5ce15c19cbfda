// A point in time that carries its own UTC offset, with a zero value (1 January
// of year 1, 00:00:00 UTC) standing for "never". Dates and clock fields are
// always read in the value's own offset, never converted.
#pragma once
#include <cstdint>
#include <string>

namespace lib {

struct CivilTime {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
};

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;  // the zero time
  // sec since 1970-01-01 UTC, nsec in [0, 1e9), offset in seconds east of UTC.
  Time(int64_t unixSec, int32_t nsec, int32_t offsetSec);

  static Time Now();  // local zone, moved by ClockShift()
  static Time FromUnixLocal(int64_t unixSec, int32_t nsec = 0);  // local zone
  static Time FromUnixUTC(int64_t unixSec, int32_t nsec = 0);

  bool IsZero() const { return unix_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return unix_; }
  int32_t Nanoseconds() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  Time WithOffset(int32_t offsetSec) const { return Time(unix_, nsec_, offsetSec); }

  CivilTime Civil() const;  // in the value's own offset

  // "2006-01-02 15:04:05 -0700", the zero time included.
  std::string String() const;

  friend bool operator==(const Time&, const Time&) = default;

 private:
  int64_t unix_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Calendar days: days since 1970-01-01 to and from a proleptic Gregorian date.
void CivilFromDays(int64_t days, int64_t& y, int& m, int& d);
int64_t DaysFromCivil(int64_t y, int m, int d);

// Seconds that Time::Now() adds to the system clock: zero unless a test
// build moved its wall clock (expiry, periods and links are decided on it).
void SetClockShift(int64_t seconds);
int64_t ClockShift();

// a - b in nanoseconds, clamped to the range of int64_t.
int64_t SubNanos(const Time& a, const Time& b);

}  // namespace lib
