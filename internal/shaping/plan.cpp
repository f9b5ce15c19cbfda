/*
 * Turns peers' limits into tc argument lists. A typed rate becomes kbit/s, LimitOf joins it with
 * the peer's networks, Layout assigns a class and filter nodes, and the step functions write the
 * commands from that placement. RootSteps must have run on a device before PeerSteps, whose
 * filters go into the tables it makes. Layout holds the state between calls, so removal steps have
 * to be built from a placement before it is forgotten.
 */
#include "internal/shaping/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace shaping {
namespace {

// The u32 tables: per family one hashed on the last byte of an address, and
// one bucket for networks. Handles 10: to 13: (hexadecimal, as tc writes them).
constexpr uint32_t kHash4 = 0x10, kHash6 = 0x11, kNets4 = 0x12, kNets6 = 0x13;
constexpr uint32_t kBuckets = 256;
constexpr uint32_t kMaxNode = 0xfff;  // u32's node numbers are 12 bits
// The last minor stops one short of kDefaultMinor (0xffff), so no peer can be given the unlimited
// default class.
constexpr uint32_t kFirstMinor = 2, kLastMinor = 0xfffe;
// Where the last byte of each address sits in the IP header (u32 counts from
// the network header): IPv4 source 12..15, destination 16..19; IPv6 source
// 8..23, destination 24..39.
constexpr int kLastWord4Src = 12, kLastWord4Dst = 16, kLastWord6Src = 20, kLastWord6Dst = 36;

bool IsV4(const net::IPPrefix& p) { return p.len == 4; }
bool IsHost(const net::IPPrefix& p) { return p.bits == static_cast<int>(p.len * 8); }

// Each family has its own priority because tc keeps one protocol per priority under a parent.
std::string Prio(bool v4) { return v4 ? "10" : "11"; }
std::string Protocol(bool v4) { return v4 ? "ip" : "ipv6"; }
std::string Hex(uint32_t v) { return fmt::format("{:x}", v); }

// The device a direction's class lives on and the address field that tells its packets.
struct Side {
  // Borrowed, not copied: the Devices it comes from must outlive the Side.
  const std::string& dev;
  const char* match;
  uint32_t kbit;
};

Argv FilterAdd(const Side& s, const Filter& f, uint32_t minor) {
  bool v4 = IsV4(f.network);
  std::string ht = Hex(f.table) + ":" + Hex(f.bucket) + ":";
  return {"filter", "add", "dev", s.dev, "parent", kRootHandle, "prio", Prio(v4), "protocol", Protocol(v4),
          "handle", ht + Hex(f.node), "u32", "ht", ht, "match", v4 ? "ip" : "ip6", s.match,
          net::PrefixText(f.network), "flowid", ClassHandle(minor)};
}

// The full handle limits the deletion to one filter; without it tc would drop everything at that
// priority, the tables included.
Argv FilterDel(const std::string& dev, const Filter& f) {
  bool v4 = IsV4(f.network);
  return {"filter", "del", "dev", dev, "parent", kRootHandle, "prio", Prio(v4), "protocol", Protocol(v4),
          "handle", Hex(f.table) + ":" + Hex(f.bucket) + ":" + Hex(f.node), "u32"};
}

// HTB's quantum: what a class sends in one turn. A tenth of a second's worth
// at its rate, within a packet and 60,000 bytes (HTB warns outside them).
std::string Quantum(uint32_t kbit) {
  // 2500 kbit gives 31250 bytes; 100 kbit gives 1250, raised to 1600; from 4800 kbit up it stays
  // at 60000.
  uint64_t bytes = uint64_t{kbit} * 1000 / 8 / 10;
  return std::to_string(std::clamp<uint64_t>(bytes, 1600, 60000));
}

// With ceil equal to rate the class cannot go above its limit by borrowing.
Argv ClassAdd(const Side& s, uint32_t minor) {
  std::string rate = std::to_string(s.kbit) + "kbit";
  return {"class", "add", "dev", s.dev, "parent", kRootHandle, "classid", ClassHandle(minor), "htb",
          "rate", rate, "ceil", rate, "quantum", Quantum(s.kbit)};
}

}  // namespace

lib::Result<uint32_t> ParseRate(std::string_view mbit) {
  auto bad = [&] { return lib::Fail("not a speed in Mbit/s (such as 5 or 2.5)"); };
  size_t dot = mbit.find('.');
  std::string_view whole = mbit.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : mbit.substr(dot + 1);
  // Refuses ".5", "5." and "1.2345". Six whole digits at most keep the arithmetic below far from
  // overflow.
  if (whole.empty() || whole.size() > 6 || frac.size() > 3 || (dot != std::string_view::npos && frac.empty())) {
    return bad();
  }
  auto digits = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
  if (!digits(whole) || !digits(frac)) return bad();
  uint64_t w = 0, f = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), w);
  std::string thousandths(frac);
  // Padding on the right makes the fraction thousandths: "2.5" gives 500 and so 2500 kbit, "2.05"
  // gives 050 and so 2050.
  thousandths.resize(3, '0');
  std::from_chars(thousandths.data(), thousandths.data() + 3, f);
  uint64_t kbit = w * 1000 + f;
  if (kbit == 0) return lib::Fail("a speed limit is above 0 (empty for none)");
  if (kbit > uint64_t{kMaxRateMbit} * 1000) return lib::Fail(fmt::format("at most {} Mbit/s", kMaxRateMbit));
  return static_cast<uint32_t>(kbit);
}

std::string CheckRate(std::string_view mbit) {
  if (mbit.empty()) return {};
  auto r = ParseRate(mbit);
  return r ? std::string() : r.error().reason;
}

std::string RateText(uint32_t kbit) {
  if (kbit < 1000) return fmt::format("{} kbit/s", kbit);
  // 2500 becomes "2.500", then "2.5". The point stops the trimming, so 10000 ends as "10" and
  // keeps its own zero.
  std::string t = fmt::format("{}.{:03}", kbit / 1000, kbit % 1000);
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t + " Mbit/s";
}

std::optional<PeerLimit> LimitOf(const config::WgPeer& p) {
  PeerLimit l{p.ID, p.Name, 0, 0, {}};
  if (!p.RateDown.empty()) l.downKbit = ParseRate(p.RateDown).value_or(0);
  if (!p.RateUp.empty()) l.upKbit = ParseRate(p.RateUp).value_or(0);
  if (l.downKbit == 0 && l.upKbit == 0) return std::nullopt;
  for (const net::IPPrefix& n : net::ParseIPList(p.AllowedIPs)) {
    net::IPPrefix network = net::NetworkPart(n);
    if (std::find(l.networks.begin(), l.networks.end(), network) == l.networks.end()) l.networks.push_back(network);
  }
  return l;
}

bool SameQueues(const PeerLimit& a, const PeerLimit& b) {
  // The networks are compared in order, so the same ones listed differently count as a change.
  return a.downKbit == b.downKbit && a.upKbit == b.upKbit && a.networks == b.networks;
}

uint32_t Layout::TakeNode(uint32_t table, uint32_t bucket) {
  std::vector<bool>& taken = nodes_[{table, bucket}];
  // Sized on first use so that a node number is its own index. Slot 0 is never handed out, as 0
  // tells Place that the bucket is full.
  if (taken.empty()) taken.resize(kMaxNode + 1, false);
  for (uint32_t n = 1; n <= kMaxNode; ++n) {
    if (!taken[n]) {
      taken[n] = true;
      return n;
    }
  }
  return 0;
}

std::optional<Placed> Layout::Place(const PeerLimit& limit) {
  // Gives back what the peer held before, so placing it again does not leak its class and nodes.
  // If no class is free, it stays out of the layout.
  Forget(limit.id);
  uint32_t minor = std::max(lowestFree_, kFirstMinor);
  while (minor <= kLastMinor && minors_.contains(minor)) ++minor;
  if (minor > kLastMinor) return std::nullopt;
  minors_[minor] = limit.id;
  lowestFree_ = minor + 1;
  Placed p{limit, minor, {}, {}};
  for (const net::IPPrefix& n : limit.networks) {
    bool v4 = IsV4(n);
    uint32_t table = IsHost(n) ? (v4 ? kHash4 : kHash6) : (v4 ? kNets4 : kNets6);
    uint32_t bucket = IsHost(n) ? n.addr[n.len - 1] : 0;
    uint32_t node = TakeNode(table, bucket);
    // A full bucket costs the peer this network only; its class and other filters stand.
    if (node == 0) {
      p.unplaced.push_back(n);
      continue;
    }
    p.filters.push_back(Filter{table, bucket, node, n});
  }
  peers_[limit.id] = p;
  return p;
}

void Layout::Forget(const std::string& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  minors_.erase(it->second.minor);
  // With 2, 3 and 4 taken, forgetting 3 lowers the mark from 5 to 3, and the next Place reuses 3.
  lowestFree_ = std::min(lowestFree_, it->second.minor);
  for (const Filter& f : it->second.filters) nodes_[{f.table, f.bucket}][f.node] = false;
  peers_.erase(it);
}

// The pointer is into the map: it ends when that id is forgotten or placed again, or the layout is
// replaced.
const Placed* Layout::Find(const std::string& id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

// Linux allows 15 characters in an interface name, which leaves 11 for the tunnel's; the alias
// keeps the whole name.
std::string IfbName(const std::string& tunnel) { return ("ifb-" + tunnel).substr(0, 15); }
std::string IfbAlias(const std::string& tunnel) { return "tarnvel: ingress of " + tunnel; }
std::string ClassHandle(uint32_t minor) { return kRootHandle + Hex(minor); }

std::vector<Argv> RootSteps(const std::string& dev, std::string_view match) {
  bool dst = match == "dst";
  std::vector<Argv> steps{
      {"qdisc", "add", "dev", dev, "root", "handle", kRootHandle, "htb", "default", Hex(kDefaultMinor)},
      // Unlimited: far above what a board's tunnel carries.
      {"class", "add", "dev", dev, "parent", kRootHandle, "classid", ClassHandle(kDefaultMinor), "htb", "rate",
       "10gbit", "burst", "1250000b", "cburst", "1250000b", "quantum", "60000"},
  };
  for (bool v4 : {true, false}) {
    uint32_t hash = v4 ? kHash4 : kHash6, nets = v4 ? kNets4 : kNets6;
    int at = v4 ? (dst ? kLastWord4Dst : kLastWord4Src) : (dst ? kLastWord6Dst : kLastWord6Src);
    auto filter = [&](std::vector<std::string> rest) {
      Argv a{"filter", "add", "dev", dev, "parent", kRootHandle, "prio", Prio(v4), "protocol", Protocol(v4)};
      a.insert(a.end(), rest.begin(), rest.end());
      return a;
    };
    // Both tables come before the two rules below, which link to them by handle. Matching 0 under
    // mask 0 lets every packet of the family through to each link.
    steps.push_back(filter({"handle", Hex(hash) + ":", "u32", "divisor", std::to_string(kBuckets)}));
    steps.push_back(filter({"handle", Hex(nets) + ":", "u32", "divisor", "1"}));
    steps.push_back(filter({"u32", "match", "u32", "0", "0", "link", Hex(nets) + ":"}));
    steps.push_back(filter({"u32", "match", "u32", "0", "0", "hashkey", "mask", "0x000000ff", "at",
                            std::to_string(at), "link", Hex(hash) + ":"}));
  }
  return steps;
}

std::vector<Argv> IngressSteps(const Devices& d) {
  // HTB shapes what a device sends, so arriving packets are redirected to the ifb device, which
  // must already exist, and queued there.
  return {{"qdisc", "add", "dev", d.tunnel, "handle", "ffff:", "ingress"},
          {"filter", "add", "dev", d.tunnel, "parent", "ffff:", "prio", "1", "protocol", "all", "u32", "match",
           "u32", "0", "0", "action", "mirred", "egress", "redirect", "dev", d.ifb}};
}

Argv LeafStep(const std::string& dev, uint32_t minor) {
  return {"qdisc", "add", "dev", dev, "parent", ClassHandle(minor), "fq_codel"};
}

std::vector<Argv> PeerSteps(const Devices& d, const Placed& p, bool leaves) {
  std::vector<Argv> steps;
  for (Side s : {Side{d.tunnel, "dst", p.limit.downKbit}, Side{d.ifb, "src", p.limit.upKbit}}) {
    if (s.kbit == 0) continue;
    // The class comes first, since the leaf and the filters name it.
    steps.push_back(ClassAdd(s, p.minor));
    if (leaves) steps.push_back(LeafStep(s.dev, p.minor));
    for (const Filter& f : p.filters) steps.push_back(FilterAdd(s, f, p.minor));
  }
  return steps;
}

std::vector<Argv> PeerRemovalSteps(const Devices& d, const Placed& p) {
  std::vector<Argv> steps;
  for (Side s : {Side{d.tunnel, "dst", p.limit.downKbit}, Side{d.ifb, "src", p.limit.upKbit}}) {
    if (s.kbit == 0) continue;
    // Filters go before their class, because HTB refuses to delete a class that filters still
    // point to.
    for (const Filter& f : p.filters) steps.push_back(FilterDel(s.dev, f));
    steps.push_back({"class", "del", "dev", s.dev, "classid", ClassHandle(p.minor)});
  }
  return steps;
}

std::vector<Argv> TunnelRemovalSteps(const std::string& tunnel) {
  // The order is relied on: TearDown takes the root step by index 0 and the ingress step by index
  // 1.
  return {{"qdisc", "del", "dev", tunnel, "root"}, {"qdisc", "del", "dev", tunnel, "ingress"}};
}

std::string BatchLine(const Argv& step) {
  std::string line;
  // Nothing is quoted here; RunBatch checks each word before it sends the line to tc.
  for (const std::string& word : step) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

}  // namespace shaping
