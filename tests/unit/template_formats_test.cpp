/*
 * Checks the text the display helpers make from byte counts, times and JSON values, mostly at the
 * values where the unit or wording changes. Timeago and Recent take the current moment as an
 * argument, so the tests fix one and let Ago derive the other time from it; no result depends on
 * the clock.
 */
#include "handlers/display/template_formats.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

namespace {

using lib::Time;

// The unit is chosen before rounding to one decimal, so 999999 stays in kB as 999.999 and prints
// 1000.0 kB. A negative count stays in plain bytes.
TEST(ByteCount, Table) {
  struct Case {
    int64_t in;
    const char* binary;
    const char* decimal;
  } cases[] = {
      {-1, "-1 B", "-1 B"},
      {0, "0 B", "0 B"},
      {999, "999 B", "999 B"},
      {1000, "1000 B", "1.0 kB"},
      {1023, "1023 B", "1.0 kB"},
      {1024, "1.0 KiB", "1.0 kB"},
      {1050, "1.0 KiB", "1.1 kB"},
      {1280, "1.2 KiB", "1.3 kB"},
      {1536, "1.5 KiB", "1.5 kB"},
      {999999, "976.6 KiB", "1000.0 kB"},
      {1000000, "976.6 KiB", "1.0 MB"},
      {1048575, "1024.0 KiB", "1.0 MB"},
      {1048576, "1.0 MiB", "1.0 MB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB", "9.2 EB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display::ByteCountBinary(c.in), c.binary) << c.in;
    EXPECT_EQ(display::ByteCountDecimal(c.in), c.decimal) << c.in;
  }
}

// now - elapsed, with elapsed in milliseconds.
Time Ago(const Time& now, int64_t ms) {
  int64_t ns = now.Nanoseconds() - (ms % 1000) * 1000000;
  int64_t sec = now.UnixSeconds() - ms / 1000;
  // Going back 9400 ms from .25 s leaves -150000000 ns; the borrow turns that into 850000000 ns
  // and now - 10 s.
  if (ns < 0) {
    ns += 1000000000;
    --sec;
  }
  return Time(sec, static_cast<int32_t>(ns), now.OffsetSeconds());
}

// Elapsed time is rounded to whole seconds first (9500 ms counts as 10), minutes and hours are cut
// off, and days are rounded: 36 h is 1.5 days and reads as 2, 156 h is 6.5 and already gives a
// date.
TEST(Timeago, Table) {
  const Time now(1709640000, 250000000, 0);  // 2024-03-05 12:00:00.25 UTC
  constexpr int64_t s = 1000, m = 60 * s, h = 60 * m;
  struct Case {
    int64_t elapsedMs;
    const char* want;
  } cases[] = {
      {-5 * m, "just now"},     {9400, "just now"},        {9500, "10 secs ago"},
      {59400, "59 secs ago"},   {59500, "1 min ago"},      {119 * s, "1 min ago"},
      {120 * s, "2 mins ago"},  {3599 * s, "59 mins ago"}, {3600 * s, "1 hour ago"},
      {7199 * s, "1 hour ago"}, {2 * h, "2 hours ago"},    {23 * h + 59 * m, "23 hours ago"},
      {24 * h, "yesterday"},    {35 * h + 59 * m, "yesterday"}, {36 * h, "2 days ago"},
      {155 * h + 59 * m, "6 days ago"}, {156 * h, "24-02-28"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display::Timeago(Ago(now, c.elapsedMs), now), c.want) << c.elapsedMs;
  }
  EXPECT_EQ(display::Timeago(Time(), now), "never");
}

// The same rounding applies: 3599400 ms is 3599 s, 3599500 ms is 3600 s and no longer recent. A
// future time counts as recent, an unset one does not.
TEST(Recent, Boundaries) {
  const Time now(1709640000, 0, 0);
  EXPECT_TRUE(display::Recent(Ago(now, 3599400), now));
  EXPECT_FALSE(display::Recent(Ago(now, 3599500), now));
  EXPECT_TRUE(display::Recent(Ago(now, -3600 * 1000 * 5), now));
  EXPECT_FALSE(display::Recent(Time(), now));
}

TEST(FormatDate, UsesTheValuesOwnZone) {
  // 2024-03-05 23:30 UTC is already 6 March two hours east.
  const Time utc(1709681400, 0, 0);
  EXPECT_EQ(display::FormatDate(utc), "2024-03-05");
  EXPECT_EQ(display::FormatDate(utc.WithOffset(2 * 3600)), "2024-03-06");
  EXPECT_EQ(display::FormatDate(Time()), "0001-01-01");
  // Ten days on, Timeago falls back to a date, which must also follow the value's own offset.
  const Time later(utc.UnixSeconds() + 10 * 86400, 0, 0);
  EXPECT_EQ(display::Timeago(utc, later), "24-03-05");
  EXPECT_EQ(display::Timeago(utc.WithOffset(2 * 3600), later), "24-03-06");
}

// NaN has no JSON form, so it must come back as an error and not as text.
TEST(Pprintf, IndentsAndFails) {
  boost::json::object o;
  o["A"] = 1;
  o["B"] = "x<y";
  EXPECT_EQ(display::Pprintf(o).value(), "{\n  \"A\": 1,\n  \"B\": \"x\\u003cy\"\n}");
  auto bad = display::Pprintf(boost::json::value(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().reason.find("unsupported value"), std::string::npos);
}

}  // namespace
