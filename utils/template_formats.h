// Byte counts, relative times and dates as the pages show them.
#pragma once
#include <cstdint>
#include <string>

#include "lib/time/time.h"

namespace utils {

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

}  // namespace utils
