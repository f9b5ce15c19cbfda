#include "access/login_throttle.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using gate::LoginThrottle;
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

// Sources that keep failing, from however many addresses, hold all checks
// but the last: that one waits for a source with no recent failure.
TEST(LoginThrottle, TheLastCheckIsKeptForASourceWithoutRecentFailures) {
  LoginThrottle throttle;
  for (const char* failed : {"192.0.2.1", "192.0.2.2"}) {
    auto once = throttle.Reserve(failed, t0);  // fails: dropped without success
    ASSERT_TRUE(once.has_value()) << failed;
  }
  auto first = throttle.Reserve("192.0.2.1", t0 + 1s);
  ASSERT_TRUE(first.has_value());
  auto second = throttle.Reserve("192.0.2.2", t0 + 1s);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, Refusal::Busy);
  auto clean = throttle.Reserve("192.0.2.9", t0 + 1s);
  ASSERT_TRUE(clean.has_value());
  clean->Succeeded();
  // Failures forgotten after a quiet spell: the source is clean again.
  auto later = throttle.Reserve("192.0.2.2", t0 + 1s + 901s);
  EXPECT_TRUE(later.has_value());
  // With one check in all there is nothing to keep back.
  LoginThrottle single({.maxInFlight = 1});
  ASSERT_TRUE(single.Reserve("192.0.2.1", t0).has_value());
  EXPECT_TRUE(single.Reserve("192.0.2.1", t0 + 1s).has_value());
}

// One host holds many addresses of its IPv6 /64 (temporary addresses, say):
// they count as one source, in flight and in failures; another /64 and
// IPv4 addresses, mapped or not, are sources of their own.
TEST(LoginThrottle, IPv6SourcesCountBy64) {
  struct Case {
    std::string address, source;
  } cases[] = {
      {"2001:db8:1:2::a", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(gate::ThrottleSource(c.address), c.source) << c.address;

  LoginThrottle throttle({.maxInFlight = 8});
  auto held = throttle.Reserve("2001:db8:1:2::a", t0);
  ASSERT_TRUE(held.has_value());
  auto sibling = throttle.Reserve("2001:db8:1:2::b", t0);
  ASSERT_FALSE(sibling.has_value());
  EXPECT_EQ(sibling.error().kind, Refusal::InFlight);
  EXPECT_TRUE(throttle.Reserve("2001:db8:1:3::a", t0).has_value());
  { auto done = std::move(*held); }
  for (int i = 1; i < 5; ++i) {
    ASSERT_TRUE(throttle.Reserve("2001:db8:1:2::" + std::to_string(i + 10), t0).has_value()) << i;
  }
  auto waits = throttle.Reserve("2001:db8:1:2::99", t0);
  ASSERT_FALSE(waits.has_value());
  EXPECT_EQ(waits.error().kind, Refusal::Waiting);
  auto mapped = throttle.Reserve("::ffff:192.0.2.7", t0);
  ASSERT_TRUE(mapped.has_value());
  auto plain = throttle.Reserve("192.0.2.7", t0);  // the same source
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind, Refusal::InFlight);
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

namespace {

// The wait a source is told of without trying: nothing reserved or counted,
// so asking it any number of times changes nothing.
TEST(LoginThrottle, WaitOfOnlyTellsTheWait) {
  LoginThrottle throttle;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(throttle.WaitOf("192.0.2.1", t0), LoginThrottle::Clock::duration::zero());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(throttle.Reserve("192.0.2.1", t0).has_value()) << i;
  EXPECT_EQ(throttle.WaitOf("192.0.2.1", t0), 1s);
  EXPECT_EQ(throttle.WaitOf("192.0.2.1", t0 + 400ms), 600ms);
  EXPECT_EQ(throttle.WaitOf("192.0.2.1", t0 + 1s), LoginThrottle::Clock::duration::zero());
  EXPECT_EQ(throttle.WaitOf("192.0.2.2", t0), LoginThrottle::Clock::duration::zero());
  // The wait counted from the fifth failure still: asking added none.
  EXPECT_TRUE(throttle.Reserve("192.0.2.1", t0 + 1s).has_value());
  EXPECT_EQ(throttle.WaitOf("192.0.2.1", t0 + 1s), 2s);
}

}  // namespace
