#include "internal/tunnel/expiry.h"

#include <charconv>

#include "internal/traffic/ledger.h"

namespace tunnel {
namespace {

bool Digits(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<int64_t> ExpiryDay(std::string_view text) {
  int y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!Digits(text.substr(0, 4), y) || !Digits(text.substr(5, 2), m) || !Digits(text.substr(8, 2), d)) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1970 || m < 1 || m > 12 || d < 1) return std::nullopt;
  if (d > kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0)) return std::nullopt;
  return DaysFromCivil(y, m, d);
}

std::string CheckExpiry(std::string_view text) {
  if (text.empty() || ExpiryDay(text)) return {};
  return "a date as YYYY-MM-DD, or empty for never";
}

bool IsExpired(const config::WgPeer& peer, const lib::Time& now) {
  if (peer.Expires.empty()) return false;
  std::optional<int64_t> day = ExpiryDay(peer.Expires);
  return day && traffic::DayNumber(now) >= *day;
}

config::Config InForce(config::Config c, const lib::Time& now) {
  for (config::WgPeer& p : c.WgPeers) {
    if (p.Enabled && IsExpired(p, now)) p.Enabled = false;
  }
  return c;
}

}  // namespace tunnel
