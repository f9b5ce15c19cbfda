/*
 * Turns a date text into a day number and compares it with today's. CheckExpiry and IsExpired both
 * rely on ExpiryDay, so a text that is refused when typed would not expire a peer if it were
 * stored either.
 */
#include "internal/tunnel/expiry.h"

#include <charconv>

#include "internal/traffic/ledger.h"

namespace tunnel {
namespace {

bool Digits(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars accepts a minus sign, so "-1" would pass as a month without the digit check.
  return ec == std::errc() && end == s.data() + s.size() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<int64_t> ExpiryDay(std::string_view text) {
  int y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!Digits(text.substr(0, 4), y) || !Digits(text.substr(5, 2), m) || !Digits(text.substr(8, 2), d)) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1970 || m < 1 || m > 12 || d < 1) return std::nullopt;
  // February 2024 allows 28 + 1 = 29 days; in 2100, no leap year, the 29th is refused.
  if (d > kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0)) return std::nullopt;
  return lib::DaysFromCivil(y, m, d);
}

std::string CheckExpiry(std::string_view text) {
  if (text.empty() || ExpiryDay(text)) return {};
  return "a date as YYYY-MM-DD, or empty for never";
}

bool IsExpired(const config::WgPeer& peer, const lib::Time& now) {
  if (peer.Expires.empty()) return false;
  std::optional<int64_t> day = ExpiryDay(peer.Expires);
  // With day 20000 stored, this is false on day 19999 and true from 20000 on.
  return day && traffic::DayNumber(now) >= *day;
}

}  // namespace tunnel
