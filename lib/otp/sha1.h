// SHA-1 and HMAC-SHA-1 (FIPS 180-4, RFC 2104), for one-time passwords only:
// authenticator apps compute their codes with HMAC-SHA-1, and the console
// links no other library that offers it. Nothing else should use SHA-1.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace lib::otp {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest Sha1(std::string_view data);
Sha1Digest HmacSha1(std::string_view key, std::string_view message);

}  // namespace lib::otp
