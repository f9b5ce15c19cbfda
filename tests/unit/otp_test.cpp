// One-time passwords: SHA-1, HMAC-SHA-1, HOTP and TOTP against their
// standards' own test vectors.
#include <gtest/gtest.h>

#include <string>

#include "lib/otp/sha1.h"
#include "lib/otp/totp.h"

namespace {

std::string HexOf(const lib::otp::Sha1Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) out += std::string{kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// FIPS 180-2's examples, one and two blocks, a tail of 56 bytes (the length
// no longer fits its block), and a million bytes.
TEST(Sha1, StandardVectors) {
  struct Case {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexOf(lib::otp::Sha1(c.data)), c.digest) << c.data.size();
}

// RFC 2202's HMAC-SHA-1 cases, with a key longer than a block among them.
TEST(Sha1, HmacVectors) {
  struct Case {
    std::string key, data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexOf(lib::otp::HmacSha1(c.key, c.data)), c.mac) << c.data;
}

// RFC 4226, appendix D: the first ten counters of its secret.
TEST(Otp, HotpReferenceValues) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(lib::otp::Hotp("12345678901234567890", i, 6), want[i]) << i;
}

// RFC 6238, appendix B, the SHA-1 rows (8 digits), and the same steps' last
// six digits as the console's codes have them.
TEST(Otp, TotpReferenceVectorsOfSha1) {
  struct Case {
    int64_t unix;
    int64_t step;
    const char* code;
  } cases[] = {{59, 0x1, "94287082"},         {1111111109, 0x23523EC, "07081804"},
               {1111111111, 0x23523ED, "14050471"}, {1234567890, 0x273EF07, "89005924"},
               {2000000000, 0x3F940AA, "69279037"}, {20000000000, 0x27BC86AA, "65353130"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix);
    int64_t step = lib::otp::TimeStep(c.unix);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(lib::otp::Hotp("12345678901234567890", static_cast<uint64_t>(step), 8), c.code);
    EXPECT_EQ(lib::otp::Hotp("12345678901234567890", static_cast<uint64_t>(step), 6), std::string(c.code).substr(2));
  }
  EXPECT_EQ(lib::otp::TimeStep(-1), -1);
}

// A code matches its own step or one either side, the latest found first;
// anything that is not six digits matches nothing.
TEST(Otp, MatchingStepLooksOneStepEitherSide) {
  const std::string key = "12345678901234567890";
  const std::string code = lib::otp::Hotp(key, 100, 6);
  struct Case {
    int64_t now;
    std::optional<int64_t> step;
  } cases[] = {{99, 100}, {100, 100}, {101, 100}, {98, std::nullopt}, {102, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(lib::otp::MatchingStep(key, code, c.now, 1), c.step) << c.now;
  for (const char* bad : {"", "12345", "1234567", "12345a", " 123456"}) {
    EXPECT_EQ(lib::otp::MatchingStep(key, bad, 100, 1), std::nullopt) << bad;
  }
}

}  // namespace
