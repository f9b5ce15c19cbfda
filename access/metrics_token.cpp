/*
 * Checks the bearer token of a scrape in two steps: BearerToken cuts it out of the header value,
 * and MetricsTokenMatches hashes it and compares the digest with the stored one. A separate
 * throttle instance keeps its own counts.
 */
#include "access/metrics_token.h"

#include <sodium.h>

#include <array>

#include "lib/text/text.h"

namespace gate {

namespace {

using Digest = std::array<unsigned char, crypto_hash_sha256_BYTES>;

Digest Sha256(std::string_view text) {
  Digest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return d;
}

}  // namespace

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  std::string_view v = lib::text::TrimSpace(authorization);
  constexpr std::string_view kScheme = "bearer";
  // Requiring more than the scheme's 6 characters also guarantees that rest is not empty, which
  // rest.front() below needs.
  if (v.size() <= kScheme.size() || !lib::text::EqualFoldASCII(v.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = v.substr(kScheme.size());
  if (rest.front() != ' ') return std::nullopt;
  std::string_view token = lib::text::TrimSpace(rest);
  if (token.empty() || token.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return token;
}

bool MetricsTokenMatches(std::string_view token, std::string_view storedHash) {
  Digest stored{};
  size_t length = 0;
  // A 32-byte digest takes exactly 64 hex digits. Decoding the stored text, rather than encoding
  // the presented digest, makes the letter case of the hex irrelevant.
  if (storedHash.size() != 2 * stored.size() ||
      sodium_hex2bin(stored.data(), stored.size(), storedHash.data(), storedHash.size(), nullptr, &length, nullptr) !=
          0 ||
      length != stored.size()) {
    return false;
  }
  Digest presented = Sha256(token);
  return sodium_memcmp(presented.data(), stored.data(), stored.size()) == 0;
}

LoginThrottle& MetricsThrottleOfProcess() {
  // Each check costs one SHA-256: more may run at once than the login's bcrypt allows.
  static LoginThrottle throttle(LoginThrottle::Options{.maxInFlight = 16});
  return throttle;
}

}  // namespace gate
