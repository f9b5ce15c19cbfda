// The speed limits on paper: limits as typed, the handles a peer is given and
// given back, the tc lines of each step, tc's class listing read back, the
// self-check's verdict on what the kernel carries, and the rate meter.
#include <gtest/gtest.h>

#include <set>

#include "internal/shaping/carried.h"
#include "internal/shaping/plan.h"
#include "internal/shaping/queues.h"
#include "internal/shaping/rate_meter.h"

namespace {

using shaping::Argv;

// Gives the text form of a run of steps, so a test compares wording and order in one go; a step
// added, dropped or moved shows up as a difference.
std::vector<std::string> Lines(const std::vector<Argv>& steps) {
  std::vector<std::string> out;
  for (const Argv& s : steps) out.push_back(shaping::BatchLine(s));
  return out;
}

// down and up are whole Mbit/s, and 0 becomes an empty field, meaning no limit that way:
// Limit("a", 5, 0, ...) gives 5000 kbit down and none up. At least one must be nonzero, since
// LimitOf has no result for a peer without limits and value() would then throw.
shaping::PeerLimit Limit(const std::string& id, uint32_t down, uint32_t up, const std::string& allowed) {
  config::WgPeer p;
  p.ID = id;
  p.Name = id;
  p.AllowedIPs = allowed;
  p.RateDown = down ? std::to_string(down) : "";
  p.RateUp = up ? std::to_string(up) : "";
  return shaping::LimitOf(p).value();
}

// The bounds lie in the table: three decimals is the finest step, so "0.125" is 125 kbit and
// "1.2345" is refused; "100000" is the highest value taken and "100000.001" is already too much.
// Signs, spaces, units, exponents, commas and a bare leading or trailing point are refused, while
// leading zeros are not.
TEST(ShapingRate, TypedLimitsReadAsKbit) {
  struct Case {
    const char* typed;
    uint32_t kbit;  // 0: refused
  } cases[] = {{"5", 5000},        {"2.5", 2500},   {"0.125", 125}, {"100000", 100000000}, {"007", 7000},
               {"0", 0},           {"0.000", 0},    {"100000.001", 0}, {"1.2345", 0},     {"5.", 0},
               {".5", 0},          {"-1", 0},       {"5 ", 0},      {"1e3", 0},            {"5mbit", 0},
               {"", 0},            {"9999999", 0},  {"1,5", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = shaping::ParseRate(c.typed);
    EXPECT_EQ(r.value_or(0), c.kbit);
    // The empty text is where the two functions differ: ParseRate has no rate to give for it, but
    // CheckRate has no complaint, because an empty field is how a peer goes without a limit.
    EXPECT_EQ(shaping::CheckRate(c.typed).empty(), c.kbit != 0 || std::string_view(c.typed).empty());
  }
  EXPECT_EQ(shaping::CheckRate("0"), "a speed limit is above 0 (empty for none)");
  EXPECT_EQ(shaping::RateText(5000), "5 Mbit/s");
  EXPECT_EQ(shaping::RateText(2500), "2.5 Mbit/s");
  EXPECT_EQ(shaping::RateText(1125), "1.125 Mbit/s");
  EXPECT_EQ(shaping::RateText(500), "500 kbit/s");
}

TEST(ShapingLimit, APeerWithoutALimitHasNone) {
  config::WgPeer p;
  p.AllowedIPs = "10.6.0.2/32";
  EXPECT_FALSE(shaping::LimitOf(p));
  p.RateDown = "fast";  // a hand edit: read as none, never as a wrong limit
  EXPECT_FALSE(shaping::LimitOf(p));
  p.RateUp = "1";
  auto l = shaping::LimitOf(p);
  ASSERT_TRUE(l);
  // RateDown still holds "fast" here: it counts as 0, no limit, and does not cost the peer its
  // readable limit the other way.
  EXPECT_EQ(l->downKbit, 0u);
  EXPECT_EQ(l->upKbit, 1000u);
  // A network is kept with its host bits cleared, once.
  p.AllowedIPs = "10.6.0.2/32, 192.168.7.9/24, 192.168.7.0/24, FD00::2/128";
  ASSERT_EQ(shaping::LimitOf(p)->networks.size(), 3u);
  EXPECT_EQ(net::PrefixText(shaping::LimitOf(p)->networks[1]), "192.168.7.0/24");
}

// Single addresses go in the bucket of their last byte, networks in their
// family's own table; classes and nodes freed by one peer go to the next.
TEST(ShapingLayout, PeersGetFreeClassesAndNodes) {
  shaping::Layout layout;
  auto a = layout.Place(Limit("a", 5, 2, "10.6.0.2/32, 10.9.0.0/16, fd00::2/128")).value();
  auto b = layout.Place(Limit("b", 1, 0, "10.7.0.2/32")).value();
  // Peer classes start at 2 and are handed out upwards.
  EXPECT_EQ(a.minor, 2u);
  EXPECT_EQ(b.minor, 3u);
  ASSERT_EQ(a.filters.size(), 3u);
  EXPECT_EQ((std::array{a.filters[0].table, a.filters[0].bucket, a.filters[0].node}), (std::array{0x10u, 2u, 1u}));
  EXPECT_EQ((std::array{a.filters[1].table, a.filters[1].bucket, a.filters[1].node}), (std::array{0x12u, 0u, 1u}));
  EXPECT_EQ((std::array{a.filters[2].table, a.filters[2].bucket, a.filters[2].node}), (std::array{0x11u, 2u, 1u}));
  // Same last byte: the same bucket, the next node.
  EXPECT_EQ((std::array{b.filters[0].table, b.filters[0].bucket, b.filters[0].node}), (std::array{0x10u, 2u, 2u}));
  // Forgetting a frees class 2 and node 1 of bucket 2, while b keeps class 3 and node 2. The new
  // peer's address ends in 2 as well, so it must fill both gaps rather than take the numbers after
  // b's.
  layout.Forget("a");
  EXPECT_EQ(layout.Find("a"), nullptr);
  auto c = layout.Place(Limit("c", 1, 1, "10.8.0.2/32")).value();
  EXPECT_EQ(c.minor, 2u);
  EXPECT_EQ(c.filters[0].node, 1u);
  // Placed again, a peer keeps one class, not two.
  layout.Place(Limit("c", 2, 2, "10.8.0.2/32"));
  // The two are b and c: placing c under its old id replaced its entry.
  EXPECT_EQ(layout.Peers().size(), 2u);
}

// At thousands of peers no bucket holds more than its share.
TEST(ShapingLayout, ThousandsOfPeersSpreadOverTheBuckets) {
  shaping::Layout layout;
  std::map<uint32_t, int> perBucket;
  for (int i = 0; i < 10000; ++i) {
    std::string address = "10.6." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32";
    auto p = layout.Place(Limit("p" + std::to_string(i), 1, 1, address));
    ASSERT_TRUE(p);
    ++perBucket[p->filters.at(0).bucket];
  }
  EXPECT_EQ(perBucket.size(), 250u);
  for (const auto& [bucket, n] : perBucket) EXPECT_EQ(n, 40) << bucket;
}

// The order matters to tc: the root queue comes before its class, and each table before the rule
// that links to it. Traffic that no filter claims falls to class ffff, whose 10gbit rate keeps it
// apart from the peers' limits. IPv4 and IPv6 have a prio each, as the filters of one prio share a
// protocol.
TEST(ShapingSteps, RootsTablesAndTheIngressRedirect) {
  std::vector<std::string> tunnel = Lines(shaping::RootSteps("wg0", "dst"));
  std::vector<std::string> want = {
      "qdisc add dev wg0 root handle 7476: htb default ffff",
      "class add dev wg0 parent 7476: classid 7476:ffff htb rate 10gbit burst 1250000b cburst 1250000b quantum 60000",
      "filter add dev wg0 parent 7476: prio 10 protocol ip handle 10: u32 divisor 256",
      "filter add dev wg0 parent 7476: prio 10 protocol ip handle 12: u32 divisor 1",
      "filter add dev wg0 parent 7476: prio 10 protocol ip u32 match u32 0 0 link 12:",
      "filter add dev wg0 parent 7476: prio 10 protocol ip u32 match u32 0 0 hashkey mask 0x000000ff at 16 link 10:",
      "filter add dev wg0 parent 7476: prio 11 protocol ipv6 handle 11: u32 divisor 256",
      "filter add dev wg0 parent 7476: prio 11 protocol ipv6 handle 13: u32 divisor 1",
      "filter add dev wg0 parent 7476: prio 11 protocol ipv6 u32 match u32 0 0 link 13:",
      "filter add dev wg0 parent 7476: prio 11 protocol ipv6 u32 match u32 0 0 hashkey mask 0x000000ff at 36 link 11:",
  };
  EXPECT_EQ(tunnel, want);
  std::vector<std::string> ifb = Lines(shaping::RootSteps("ifb-wg0", "src"));
  // Only the offset of the hashed word changes with the direction. In an IPv4 header the source is
  // at byte 12 and the destination at 16; in IPv6 the last four bytes of the source are at 20 and
  // those of the destination at 36. The mask 0xff keeps the address's last byte, which picks the
  // bucket.
  EXPECT_EQ(ifb[5], "filter add dev ifb-wg0 parent 7476: prio 10 protocol ip u32 match u32 0 0 hashkey mask 0x000000ff at 12 link 10:");
  EXPECT_EQ(ifb[9], "filter add dev ifb-wg0 parent 7476: prio 11 protocol ipv6 u32 match u32 0 0 hashkey mask 0x000000ff at 20 link 11:");
  // An ingress queue cannot shape, so what arrives on the tunnel is redirected to the ifb device
  // and limited as it leaves there. The ingress queue must exist before the filter that hangs on
  // it.
  EXPECT_EQ(Lines(shaping::IngressSteps({"wg0", "ifb-wg0"})),
            (std::vector<std::string>{"qdisc add dev wg0 handle ffff: ingress",
                                      "filter add dev wg0 parent ffff: prio 1 protocol all u32 match u32 0 0 action "
                                      "mirred egress redirect dev ifb-wg0"}));
  EXPECT_EQ(shaping::IfbName("wg0"), "ifb-wg0");
  // Linux interface names have at most 15 characters: "ifb-" takes four, so the first 11 of the
  // tunnel's name remain.
  EXPECT_EQ(shaping::IfbName("averylongname15"), "ifb-averylongna");
}

TEST(ShapingSteps, APeersClassesAndFiltersEachWay) {
  shaping::Layout layout;
  auto p = layout.Place(Limit("a", 5, 0, "10.6.0.2/32, fd00::a:2/128")).value();
  shaping::Devices d{"wg0", "ifb-wg0"};
  // With no up limit there is no line for ifb-wg0. The class comes first because the queue and the
  // filters refer to it. The quantum fits a tenth of the rate in bytes per second, held at 60000:
  // 5000 kbit is 625000 bytes, a tenth of which is 62500, so 60000 is written.
  EXPECT_EQ(Lines(shaping::PeerSteps(d, p, true)),
            (std::vector<std::string>{
                "class add dev wg0 parent 7476: classid 7476:2 htb rate 5000kbit ceil 5000kbit quantum 60000",
                "qdisc add dev wg0 parent 7476:2 fq_codel",
                "filter add dev wg0 parent 7476: prio 10 protocol ip handle 10:2:1 u32 ht 10:2: match ip dst 10.6.0.2/32 flowid 7476:2",
                "filter add dev wg0 parent 7476: prio 11 protocol ipv6 handle 11:2:1 u32 ht 11:2: match ip6 dst fd00::a:2/128 flowid 7476:2",
            }));
  // The filters go before the class, since the kernel refuses to delete an HTB class that filters
  // still point to. The fq_codel queue needs no line of its own: it goes with its class.
  EXPECT_EQ(Lines(shaping::PeerRemovalSteps(d, p)),
            (std::vector<std::string>{
                "filter del dev wg0 parent 7476: prio 10 protocol ip handle 10:2:1 u32",
                "filter del dev wg0 parent 7476: prio 11 protocol ipv6 handle 11:2:1 u32",
                "class del dev wg0 classid 7476:2",
            }));
  // Up only, on the ifb device, by source, without fq_codel where the kernel has none.
  auto up = layout.Place(Limit("b", 0, 1, "192.168.50.0/24")).value();
  // Writing removal lines did not free anything in the layout, so a still holds class 2 and b gets
  // 3. Its quantum stays under the cap: 1000 kbit is 125000 bytes per second, a tenth of which is
  // 12500.
  EXPECT_EQ(Lines(shaping::PeerSteps(d, up, false)),
            (std::vector<std::string>{
                "class add dev ifb-wg0 parent 7476: classid 7476:3 htb rate 1000kbit ceil 1000kbit quantum 12500",
                "filter add dev ifb-wg0 parent 7476: prio 10 protocol ip handle 12:0:1 u32 ht 12:0: match ip src 192.168.50.0/24 flowid 7476:3",
            }));
}

// tc's listing as iproute2 6.1 prints it (HTB classes have no JSON form there).
TEST(ShapingClasses, TcsListingReadsBack) {
  constexpr char kListing[] = R"(class htb 7476:ffff root leaf 8001: prio 0 rate 10Gbit ceil 10Gbit burst 1250000b cburst 1250000b 
 Sent 1717424 bytes 1225 pkt (dropped 0, overlimits 0 requeues 0) 
 backlog 0b 0p requeues 0
 lended: 1225 borrowed: 0 giants: 0
 tokens: 15625 ctokens: 15625

class htb 7476:2 root leaf 8002: prio 0 rate 2500Kbit ceil 2500Kbit burst 1600b cburst 1600b 
 Sent 551975 bytes 769 pkt (dropped 59, overlimits 382 requeues 0) 
 backlog 0b 0p requeues 0

class htb 7476:1f root prio 0 rate 500bit ceil 500bit burst 1600b cburst 1600b 
class htb 1:2 root prio 0 rate 1Mbit ceil 1Mbit burst 1600b cburst 1600b 
)";
  auto classes = shaping::ParseClasses(kListing);
  // Four classes are listed and three returned: 1:2 belongs to another queue's handle, not 7476:.
  ASSERT_EQ(classes.size(), 3u);
  EXPECT_EQ(classes[0].minor, 0xffffu);
  // tc's units are decimal, so 10Gbit is 10,000,000,000, more than 32 bits hold.
  EXPECT_EQ(classes[0].rateBits, 10'000'000'000u);
  EXPECT_EQ(classes[0].sentBytes, 1717424u);
  EXPECT_EQ(classes[1].minor, 2u);
  EXPECT_EQ(classes[1].rateBits, 2'500'000u);
  EXPECT_EQ(classes[1].sentBytes, 551975u);
  // Class numbers are hexadecimal in tc's text: 1f is 31. This class also has neither a leaf nor a
  // Sent line, and still counts.
  EXPECT_EQ(classes[2].minor, 0x1fu);
  EXPECT_EQ(classes[2].rateBits, 500u);
  EXPECT_TRUE(shaping::ParseClasses("").empty());
  EXPECT_TRUE(shaping::ParseClasses("class htb 7476:").size() == 1);  // cut short: read as far as it goes
}

TEST(ShapingCarried, TheSelfCheckFlagsALimitTheKernelDoesNotCarry) {
  using shaping::KernelClass;
  // A KernelClass is minor, rate in bits and bytes sent, while a Wanted is name, minor and the two
  // limits in kbit: 5'000'000 here answers 5000 there.
  std::vector<KernelClass> down{{2, 5'000'000, 0}, {0xffff, 10'000'000'000, 0}}, up{{2, 2'000'000, 0}};
  struct Case {
    const char* what;
    std::vector<shaping::Wanted> wanted;
    // No value means the listing could not be read, which only warns; an empty vector means it was
    // read and holds no class, which fails a peer that should have one.
    std::optional<std::vector<KernelClass>> down, up;
    std::optional<host::Verdict> verdict;  // none: no line
    const char* reason;
  } cases[] = {
      {"no limit", {}, down, up, std::nullopt, ""},
      {"carried", {{"Phone", 2, 5000, 2000}}, down, up, host::Verdict::Pass, "The kernel carries the limits of 1 peer."},
      {"another rate", {{"Phone", 2, 4000, 2000}}, down, up, host::Verdict::Fail, "Phone (4 Mbit/s down)"},
      {"no up class", {{"Phone", 2, 5000, 2000}}, down, std::vector<KernelClass>{}, host::Verdict::Fail,
       "Phone (2 Mbit/s up)"},
      {"never placed", {{"Laptop", 0, 0, 1000}}, down, up, host::Verdict::Fail, "Laptop (1 Mbit/s up)"},
      {"tc unread", {{"Phone", 2, 5000, 2000}}, std::nullopt, std::nullopt, host::Verdict::Warn, "could not be read"},
  };
  // A class without a wanted peer raises nothing, as "no limit" shows with class 2 still listed.
  // Minor 0 stands for a peer that was given no class, so its limit counts as not carried.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto line = shaping::CheckCarried({c.wanted, c.down, c.up, "tc: not found"});
    ASSERT_EQ(line.has_value(), c.verdict.has_value());
    if (!line) continue;
    EXPECT_EQ(line->verdict, *c.verdict);
    EXPECT_NE(line->reason.find(c.reason), std::string::npos) << line->reason;
    // A failure or a warning must come with a fix to offer, and a pass must not.
    EXPECT_EQ(line->fix.empty(), *c.verdict == host::Verdict::Pass);
  }
}

// The counters are passed as received, then sent, seen from the server: received is the peer's up
// rate, sent its down rate. Times are handed in, so nothing has to wait.
TEST(ShapingMeter, TheRateComesFromTheLastTwoReadingsASecondApart) {
  shaping::RateMeter meter;
  auto t0 = shaping::RateMeter::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  EXPECT_FALSE(meter.Read("a", "K", 0, 0, t0));
  EXPECT_FALSE(meter.Read("a", "K", 100, 100, t0 + milliseconds(300)));  // too soon: not kept
  // 1,250,000 bytes sent in 2 s: 5 Mbit/s down; 250,000 received: 1 Mbit/s up.
  auto r = meter.Read("a", "K", 250'000, 1'250'000, t0 + milliseconds(2000));
  ASSERT_TRUE(r);
  // The base is the reading at t0: 1,250,000 * 8 / 2 s is 5,000,000. Had the reading at 300 ms
  // replaced it, the span would be 1.7 s and the rate about 5.88 Mbit/s.
  EXPECT_EQ(r->downBits, 5'000'000u);
  EXPECT_EQ(r->upBits, 1'000'000u);
  // Within the second after it: the same two readings.
  EXPECT_EQ(meter.Read("a", "K", 900'000, 9'000'000, t0 + milliseconds(2500))->downBits, 5'000'000u);
  // A counter that went down (the device made anew), or a new key, starts again.
  EXPECT_FALSE(meter.Read("a", "K", 10, 10, t0 + milliseconds(4000)));
  // The lowered counters of the previous call became the new base, so a reading exactly one second
  // later gives a rate again.
  EXPECT_TRUE(meter.Read("a", "K", 20, 20, t0 + milliseconds(5000)));
  EXPECT_FALSE(meter.Read("a", "L", 30, 30, t0 + milliseconds(6000)));
  meter.Forget("a");
  // Two seconds after the last reading under the same key would normally give a rate; Forget
  // dropped that reading.
  EXPECT_FALSE(meter.Read("a", "L", 40, 40, t0 + milliseconds(8000)));
}

}  // namespace
