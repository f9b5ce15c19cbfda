#include "utils/access/login_throttle.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using utils::LoginThrottle;
using Refusal = LoginThrottle::Refusal;
using namespace std::chrono_literals;

const LoginThrottle::Clock::time_point t0{};

// Attempts held at once, as parallel requests hold them while their passwords
// are checked: the first counts, the others are refused, and a source's
// failures are counted before any check ends.
TEST(LoginThrottle, OneAttemptInFlightPerSourceAndFewInAll) {
  LoginThrottle throttle;
  auto a = throttle.Reserve("192.0.2.1", t0);
  ASSERT_TRUE(a.has_value());
  auto again = throttle.Reserve("192.0.2.1", t0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, Refusal::InFlight);
  EXPECT_EQ(again.error().wait, 1s);
  auto b = throttle.Reserve("192.0.2.2", t0);
  ASSERT_TRUE(b.has_value());
  auto third = throttle.Reserve("192.0.2.3", t0);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().kind, Refusal::Busy);
  { auto done = std::move(*b); }  // a check ends: room for another source
  EXPECT_TRUE(throttle.Reserve("192.0.2.3", t0).has_value());
}

// Reserved attempts that end without success are failures: five are free,
// then the wait doubles; a success forgets them; other sources are untouched.
TEST(LoginThrottle, FailuresCountedAtReservationThenWaitsDouble) {
  LoginThrottle throttle;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(throttle.Reserve("192.0.2.1", t0).has_value()) << i;
  struct Step {
    std::chrono::seconds at;
    std::optional<std::chrono::seconds> wait;  // nullopt: allowed
  } steps[] = {{0s, 1s}, {1s, std::nullopt}, {1s, 2s}, {3s, std::nullopt}, {4s, 3s}};
  for (const Step& s : steps) {
    auto r = throttle.Reserve("192.0.2.1", t0 + s.at);
    if (!s.wait) {
      EXPECT_TRUE(r.has_value()) << s.at.count();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << s.at.count();
    EXPECT_EQ(r.error().kind, Refusal::Waiting);
    EXPECT_EQ(r.error().wait, *s.wait) << s.at.count();
  }
  EXPECT_TRUE(throttle.Reserve("192.0.2.2", t0).has_value());
  auto ok = throttle.Reserve("192.0.2.1", t0 + 7s);
  ASSERT_TRUE(ok.has_value());
  ok->Succeeded();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.Reserve("192.0.2.1", t0 + 7s).has_value()) << i;
}

// A full table forgets the source that failed longest ago, never one whose
// attempt is still in flight.
TEST(LoginThrottle, FullTableForgetsTheOldestIdleSource) {
  LoginThrottle throttle({.freeFailures = 0, .maxSources = 2});
  auto held = throttle.Reserve("held", t0);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(throttle.Reserve("old", t0 + 1s).has_value());
  ASSERT_TRUE(throttle.Reserve("new", t0 + 2s).has_value());  // "old" goes
  EXPECT_TRUE(throttle.Reserve("old", t0 + 2s).has_value());
  auto still = throttle.Reserve("held", t0 + 2s);
  ASSERT_FALSE(still.has_value());
  EXPECT_EQ(still.error().kind, Refusal::InFlight);
}

}  // namespace
