// The setup code: made and logged once, checked as typed, and never changed
// by wrong tries (their pace is the throttle's); its throttle lets three wrong
// tries from a source pass and holds up no other source.
#include "access/setup_code.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Refusal = gate::LoginThrottle::Refusal;

// The code the last "Setup code: ABCD-EFGH" line of the log gives.
std::string LoggedCode(const std::string& log) {
  size_t at = log.rfind("Setup code: ");
  return at == std::string::npos ? std::string() : log.substr(at + 12, 9);
}

TEST(SetupCode, WrongTriesNeverChangeTheCode) {
  testing_host::LogCapture log;
  gate::SetupCode code;
  code.Renew();
  std::string logged = LoggedCode(log.Text());
  ASSERT_EQ(logged.size(), 9u) << log.Text();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(code.Check("WRONG-ONE"));
  EXPECT_EQ(log.Text().find("Setup code: ", log.Text().find(logged) + 9), std::string::npos) << log.Text();
  EXPECT_TRUE(code.Check(logged));
  std::string lower;
  for (char ch : logged) lower.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  EXPECT_TRUE(code.Check(" " + lower.substr(0, 4) + " " + lower.substr(5)));
  EXPECT_FALSE(code.Check(logged.substr(0, 8)));
  EXPECT_FALSE(code.Check(""));
}

TEST(SetupCode, TheThrottleGivesEachSourceThreeFreeTries) {
  gate::LoginThrottle& throttle = gate::SetupCodeThrottleOfProcess();
  const auto now = gate::LoginThrottle::Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(throttle.Reserve("198.51.100.1", now).has_value()) << i;
  auto fourth = throttle.Reserve("198.51.100.1", now);
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().kind, Refusal::Waiting);
  EXPECT_EQ(fourth.error().wait, 1s);
  auto elsewhere = throttle.Reserve("198.51.100.2", now);
  ASSERT_TRUE(elsewhere.has_value());
  elsewhere->Succeeded();
}

}  // namespace
