// The public-address memory: fresh answers given without asking, empty ones
// remembered shortly (or asked again), a lookup past the wait answered empty but kept for later, and
// one lookup shared by callers that arrive while it runs.
#include "internal/host/public_address.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using host::PublicIPMemo;

TEST(PublicIPMemo, RemembersAnAnswerLongAndAFailureShortly) {
  struct Case {
    std::vector<std::string> answers;  // what the lookup gives, call after call
    PublicIPMemo::Clock::duration remember;
    std::vector<std::string> seen;     // what three Gets return
    int lookups;
    PublicIPMemo::Clock::duration rememberFailure{};
  };
  const Case cases[] = {
      {{"203.0.113.7"}, 10min, {"203.0.113.7", "203.0.113.7", "203.0.113.7"}, 1},
      {{"", "", "198.51.100.2"}, 10min, {"", "", "198.51.100.2"}, 3},
      {{"", "198.51.100.2", "x"}, 10min, {"", "198.51.100.2", "198.51.100.2"}, 2},
      // Past the memory's time the service is asked again.
      {{"203.0.113.7", "203.0.113.8", "203.0.113.9"}, 0s, {"203.0.113.7", "203.0.113.8", "203.0.113.9"}, 3},
      // A failure is remembered for its own time: a board without internet
      // does not make every view wait for the lookup.
      {{"", "198.51.100.2", "x"}, 10min, {"", "", ""}, 1, 1min},
      {{"203.0.113.7", "", "198.51.100.2"}, 0s, {"203.0.113.7", "", ""}, 2, 1min},
  };
  for (const Case& c : cases) {
    std::atomic<int> calls = 0;
    PublicIPMemo memo([&] { return c.answers[calls++]; }, 10s, c.remember, c.rememberFailure);
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) seen.push_back(memo.Get());
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(calls, c.lookups);
  }
}

// A lookup that answers only once released, counting its calls; it may
// outlive the test's memo, so all it uses is shared.
struct HeldLookup {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  PublicIPMemo::Lookup Answering(std::string answer) {
    return [released = released, calls = calls, answer] {
      ++*calls;
      released.wait();
      return answer;
    };
  }
};

TEST(PublicIPMemo, ALookupPastTheWaitAnswersEmptyAndIsKeptWhenItEnds) {
  HeldLookup held;
  PublicIPMemo memo(held.Answering("203.0.113.7"), 200ms, 10min);
  EXPECT_EQ(memo.Get(), "");  // the service does not answer in time
  EXPECT_EQ(memo.Get(), "");  // still running: waited on, not started again
  EXPECT_EQ(*held.calls, 1);
  held.release.set_value();
  // The late answer is remembered once the lookup ends.
  std::string seen;
  for (int i = 0; i < 200 && seen.empty(); ++i) seen = memo.Get();
  EXPECT_EQ(seen, "203.0.113.7");
  EXPECT_EQ(*held.calls, 1);
}

TEST(PublicIPMemo, CallersArrivingTogetherShareOneLookup) {
  HeldLookup held;
  PublicIPMemo memo(held.Answering("203.0.113.7"), 60s, 10min);
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, [&] { return memo.Get(); }));
  std::this_thread::sleep_for(50ms);  // let them queue up; the result holds either way
  held.release.set_value();
  for (auto& f : callers) EXPECT_EQ(f.get(), "203.0.113.7");
  EXPECT_EQ(*held.calls, 1);
}

TEST(PublicIPMemo, ALookupOutlivingItsMemoEndsSafely) {
  HeldLookup held;
  {
    PublicIPMemo memo(held.Answering("203.0.113.7"), 10ms, 10min);
    EXPECT_EQ(memo.Get(), "");
  }
  held.release.set_value();  // the lookup ends after its memo is gone
  // A second memo's lookup, run after the first, proves the first thread let go.
  PublicIPMemo next([] { return std::string("198.51.100.2"); }, 10s, 10min);
  EXPECT_EQ(next.Get(), "198.51.100.2");
}

}  // namespace

namespace {

// /proc/net/if_inet6 as the kernel writes it: address, link index, prefix
// length, scope, flags, name.
constexpr std::string_view kIfInet6 =
    "20010db8006000000000000000000099 02 40 00 01     eth0\n"   // temporary
    "20010db80060000002163efffe123456 02 40 00 100     eth0\n"  // stable SLAAC (mngtmpaddr)
    "20010db8006000000000000000000007 02 40 00 80     eth0\n"   // set by hand (permanent)
    "20010db8006100000000000000000005 02 40 00 20     eth0\n"   // deprecated
    "20010db8006200000000000000000005 02 40 00 40     eth0\n"   // tentative
    "fe800000000000000216 02 40 20 80     eth0\n"              // short: skipped
    "fe800000000000000002163efffe123456 02 40 20 80     eth0\n"
    "fe8000000000000000000000000000aa 02 40 20 80     eth0\n"   // link-local
    "20010db8007700000000000000000001 03 40 00 80     wlan0\n"
    "00000000000000000000000000000001 01 80 10 80       lo\n";

TEST(StableIPv6Addresses, TheDevicesGlobalOnesThatStay) {
  EXPECT_EQ(host::StableIPv6Addresses(kIfInet6, "eth0"),
            (std::vector<std::string>{"2001:db8:60:0:216:3eff:fe12:3456", "2001:db8:60::7"}));
  EXPECT_EQ(host::StableIPv6Addresses(kIfInet6, "wlan0"), std::vector<std::string>{"2001:db8:77::1"});
  EXPECT_TRUE(host::StableIPv6Addresses(kIfInet6, "eth1").empty());
  EXPECT_TRUE(host::StableIPv6Addresses("garbage zz 40 00 xx eth0\n", "eth0").empty());
}

// IPv4 when seen: the IPv6 address a lookup sees is a temporary one as a
// rule; without IPv4, the board's stable address in the network seen.
TEST(PreferredPublicAddress, IPv4ElseTheStableIPv6One) {
  const std::vector<std::string> stable = {"2001:db8:77::1", "2001:db8:60::7"};
  struct Case {
    host::PublicAddresses seen;
    std::string want;
  } cases[] = {
      {{"203.0.113.7", "2001:db8:60::99"}, "203.0.113.7"},
      {{"", "2001:db8:60::99"}, "2001:db8:60::7"},
      {{"", "2001:db8:99::5"}, "2001:db8:99::5"},  // no stable one there: what was seen
      {{"", ""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(host::PreferredPublicAddress(c.seen, stable), c.want) << c.seen.v6;
}

TEST(IPv6PublicNote, SaysTemporaryAndPinhole) {
  EXPECT_EQ(host::IPv6PublicNote("", {"2001:db8:60::7"}, "51820"), "");
  std::string note = host::IPv6PublicNote("2001:db8:60::99", {"2001:db8:60::7"}, "51820");
  EXPECT_EQ(note,
            "Over IPv6 the lookup sees 2001:db8:60::99, as a rule a temporary (privacy) address of the board, which "
            "changes: an AAAA record should name its stable address, 2001:db8:60::7. An IPv6 router does no port "
            "forward: it needs a firewall pinhole that lets UDP port 51820 in to the board's address.");
  EXPECT_NE(host::IPv6PublicNote("2001:db8:60::99", {}, "51820").find("should name its stable address (not a temporary one)."),
            std::string::npos);
}

}  // namespace
