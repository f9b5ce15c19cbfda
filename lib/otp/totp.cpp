/*
 * Computes one-time codes from a shared secret and looks for the time step a given code belongs
 * to. A caller turns the clock into a step with TimeStep and passes it to MatchingStep, which
 * computes a code with Hotp for each step of the window and compares.
 */
#include "lib/otp/totp.h"

#include <algorithm>

#include "lib/otp/sha1.h"

namespace lib::otp {

namespace {

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Equal texts of equal length, compared without an early end.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string Hotp(std::string_view secret, uint64_t counter, int digits) {
  char msg[8];
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<char>(counter >> (56 - 8 * i));
  Sha1Digest mac = HmacSha1(secret, std::string_view(msg, sizeof msg));
  // The offset is 0 to 15, so the four bytes read from it end at index 18 at the latest, inside
  // the 20-byte digest.
  int offset = mac[19] & 0x0f;
  uint32_t bin = (uint32_t{mac[offset]} & 0x7f) << 24 | uint32_t{mac[offset + 1]} << 16 |
                 uint32_t{mac[offset + 2]} << 8 | uint32_t{mac[offset + 3]};
  uint64_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  // With 6 digits, a bin of 5000042 leaves 42, which is padded to 000042.
  std::string code = std::to_string(bin % mod);
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

int64_t TimeStep(int64_t unixSeconds, int stepSeconds) {
  int64_t q = unixSeconds / stepSeconds;
  return unixSeconds % stepSeconds < 0 ? q - 1 : q;  // floor, also before 1970
}

std::optional<int64_t> MatchingStep(std::string_view secret, std::string_view code, int64_t step, int window,
                                    int digits) {
  if (code.size() != static_cast<size_t>(digits) || !AllDigits(code)) return std::nullopt;
  std::optional<int64_t> found;
  for (int64_t s = step + window; s >= step - window; --s) {
    // A negative step has no counter; the cast below would turn it into a huge one.
    if (s < 0) continue;
    bool same = SameText(Hotp(secret, static_cast<uint64_t>(s), digits), code);
    if (same && !found) found = s;
  }
  return found;
}

}  // namespace lib::otp
