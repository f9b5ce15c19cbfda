// The second factor's rules: a step accepted once and only after the last,
// recovery codes used once, and a source's failures kept while the password
// alone passes.
#include "access/second_factor.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/otp/totp.h"
#include "lib/text/base32.h"

namespace {

const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"

std::string CodeAt(int64_t unix) {
  return lib::otp::Hotp("12345678901234567890", static_cast<uint64_t>(lib::otp::TimeStep(unix)), 6);
}

TEST(SecondFactor, NewSecretsAre160RandomBits) {
  auto a = gate::NewTotpSecret(), b = gate::NewTotpSecret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(lib::text::Base32Decode(*a)->size(), 20u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(gate::OtpauthURI("JBSW", "my admin", "Tarnvel"),
            "otpauth://totp/Tarnvel:my%20admin?secret=JBSW&issuer=Tarnvel&algorithm=SHA1&digits=6&period=30");
}

TEST(SecondFactor, AStepIsAcceptedOnceAndOnlyAfterTheLast) {
  const int64_t now = 1800000000;  // a step's start
  struct Case {
    std::string code;
    std::string last;
    std::string outcome;  // the step accepted, or the reason
  } cases[] = {
      {CodeAt(now), "", std::to_string(now / 30)},
      {CodeAt(now - 30), "", std::to_string(now / 30 - 1)},
      {CodeAt(now + 30), "", std::to_string(now / 30 + 1)},
      {CodeAt(now - 60), "", "wrong code"},
      {CodeAt(now), std::to_string(now / 30), "code used already"},
      {CodeAt(now - 30), std::to_string(now / 30), "code used already"},
      {CodeAt(now + 30), std::to_string(now / 30), std::to_string(now / 30 + 1)},
      {"000000", "", "wrong code"},
      {"abc", "", "wrong code"},
  };
  for (const Case& c : cases) {
    auto step = gate::AcceptedStep(kSecret, c.code, now, c.last);
    EXPECT_EQ(step ? std::to_string(*step) : step.error().reason, c.outcome) << c.code << " after " << c.last;
  }
}

TEST(SecondFactor, UseRecordsTheStepAndSpendsRecoveryCodesOnce) {
  auto recovery = gate::NewRecoveryCodes();
  ASSERT_TRUE(recovery);
  ASSERT_EQ(recovery->codes.size(), 10u);
  EXPECT_EQ(std::set<std::string>(recovery->codes.begin(), recovery->codes.end()).size(), 10u);
  EXPECT_EQ(recovery->hashes.find(recovery->codes[0]), std::string::npos);  // hashes only
  config::Config c;
  c.TotpSecret = kSecret;
  c.TotpRecovery = recovery->hashes;
  const int64_t now = 1800000000;
  auto used = gate::UseSecondFactor(c, CodeAt(now), now);
  ASSERT_TRUE(used) << used.error().reason;
  EXPECT_EQ(c.TotpLastStep, std::to_string(now / 30));
  EXPECT_FALSE(gate::UseSecondFactor(c, CodeAt(now), now));  // the same code again
  // A recovery code in any case and with blanks works once; the others stay.
  std::string typed = " " + recovery->codes[3] + " ";
  for (char& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  used = gate::UseSecondFactor(c, typed, now);
  ASSERT_TRUE(used) << used.error().reason;
  EXPECT_TRUE(used->recovery);
  EXPECT_EQ(used->recoveryLeft, 9u);
  EXPECT_EQ(gate::UseSecondFactor(c, recovery->codes[3], now).error().reason, "wrong code");
  EXPECT_TRUE(gate::UseSecondFactor(c, recovery->codes[4], now));
  EXPECT_EQ(gate::RecoveryCodesLeft(c.TotpRecovery), 8u);
  config::Config off;
  EXPECT_FALSE(gate::UseSecondFactor(off, CodeAt(now), now));
}

// A password passed before its code neither counts as a failure nor wipes
// the source's earlier ones: otherwise whoever holds the password could try
// codes between passwords for ever.
TEST(SecondFactor, APasswordAloneKeepsTheSourcesFailures) {
  auto now = gate::LoginThrottle::Clock::now();
  // Two wrong codes, a password passed, a third wrong code: then the source
  // waits, as after three wrong codes in a row.
  for (bool uncounted : {true, false}) {
    SCOPED_TRACE(uncounted ? "uncounted" : "succeeded");
    gate::LoginThrottle t(gate::LoginThrottle::Options{.freeFailures = 3});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(t.Reserve("192.0.2.1", now));  // dropped: counted as failed
    auto password = t.Reserve("192.0.2.1", now);
    ASSERT_TRUE(password);
    if (uncounted) {
      password->Uncounted();
    } else {
      password->Succeeded();
    }
    ASSERT_TRUE(t.Reserve("192.0.2.1", now));
    auto next = t.Reserve("192.0.2.1", now);
    EXPECT_EQ(!next && next.error().kind == gate::LoginThrottle::Refusal::Waiting, uncounted);
  }
}

}  // namespace
