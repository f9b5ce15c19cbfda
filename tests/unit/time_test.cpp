// Differences of points in time, saturated at the ends of 64-bit nanoseconds
// (the zero time is far in the past, so "since never" must not wrap).
#include "lib/time/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(SubNanos, ExactOrSaturated) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const lib::Time now = lib::Time::FromUnixUTC(1700000000, 250);
  struct Case {
    lib::Time a, b;
    int64_t want;
  } cases[] = {
      {now, now, 0},
      {now, lib::Time::FromUnixUTC(1699999999, 500), 999999750},
      {lib::Time::FromUnixUTC(1699999999, 500), now, -999999750},
      {now, lib::Time(), kMax},  // since the zero time: centuries
      {lib::Time(), now, kMin},
      {lib::Time::FromUnixUTC(9223372036, 0), lib::Time::FromUnixUTC(0, 0), 9223372036000000000},
      {lib::Time::FromUnixUTC(9223372037, 0), lib::Time::FromUnixUTC(0, 0), kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(lib::SubNanos(c.a, c.b), c.want);
}

TEST(ClockShift, MovesNowAndComesBack) {
  int64_t before = lib::Time::Now().UnixSeconds();
  lib::SetClockShift(40 * 86400);
  int64_t moved = lib::Time::Now().UnixSeconds();
  lib::SetClockShift(0);
  int64_t after = lib::Time::Now().UnixSeconds();
  EXPECT_GE(moved - before, 40 * 86400);
  EXPECT_LT(moved - before, 40 * 86400 + 60);
  EXPECT_LT(after - before, 60);
}

}  // namespace
