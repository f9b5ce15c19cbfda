// Byte counts, relative times, dates and indented JSON as the pages show them.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "lib/error/error.h"
#include "lib/time/time.h"

namespace display {

std::string ByteCountDecimal(int64_t b);  // units of 1000: "1.5 kB"
std::string ByteCountBinary(int64_t b);   // units of 1024: "1.5 KiB"

// Less than an hour ago, or in the future.
bool Recent(const lib::Time& t);
bool Recent(const lib::Time& t, const lib::Time& now);

// "just now", "5 mins ago", "yesterday", ... or the date as 24-03-05; "never"
// for the zero time.
std::string Timeago(const lib::Time& t);
std::string Timeago(const lib::Time& t, const lib::Time& now);

// 2024-03-05, in the value's own zone.
std::string FormatDate(const lib::Time& t);
// "2027-01-02 05:58": the minute of a Unix time in the local zone.
std::string LocalMinute(int64_t unixSeconds);

// Indented JSON text of a value, for templates that want to show raw data:
// two spaces per level, each member on its own line; fails for values JSON
// cannot hold (NaN, infinities) with the encoder's error.
lib::Result<std::string> Pprintf(const boost::json::value& v);

}  // namespace display
