/*
 * Turns the stored peers into one batch of nft JSON commands, and reads the per-peer counters back
 * out of nft's listing. BuildRuleset checks names, networks and peers, then works family by
 * family: each peer's Allowed IPs become sorted sources, which fill the sets, counter maps and
 * rules gathered in a Built. Commands lays these out so that an object comes before whatever
 * refers to it. Nothing here runs nft or keeps state between calls. The counter names written into
 * the rules are the ones ParsePeerCounters takes apart again, so both sides must change together.
 */
#include "internal/firewall/ruleset.h"

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <tuple>

#include "internal/net/reach.h"

namespace firewall {
namespace {

namespace bj = boost::json;
using net::IPPrefix;

constexpr std::string_view kForward = "forward", kPostrouting = "postrouting";

bj::object Table() { return {{"family", kFamily}, {"name", kTable}}; }

// Wraps body in nft's two-level form: Command("add", "table", Table()) gives {"add": {"table":
// {...}}}. nft carries the commands out in the order of the array.
bj::object Command(std::string_view verb, std::string_view kind, bj::object body) {
  return {{verb, bj::object{{kind, std::move(body)}}}};
}

// add, delete, add: the table replaced whether or not it was there.
bj::array Replace() {
  // Deleting a table that does not exist is an error and would fail the whole batch, so the first
  // add makes sure there is one. The delete takes the old chains, sets and counters with it, so
  // the per-peer counts start from zero after each install.
  return {Command("add", "table", Table()), Command("delete", "table", Table()), Command("add", "table", Table())};
}

// A base chain, tied to a kernel hook. Its policy is accept, so a packet that no rule matches goes
// on; only the explicit drop rules refuse anything.
bj::object Chain(std::string_view name, std::string_view type, std::string_view hook, int prio) {
  return {{"family", kFamily}, {"table", kTable}, {"name", name}, {"type", type},
          {"hook", hook},      {"prio", prio},    {"policy", "accept"}};
}

bj::object Rule(std::string_view chain, bj::array expr) {
  return {{"family", kFamily}, {"table", kTable}, {"chain", chain}, {"expr", std::move(expr)}};
}

// Builds a comparison. The default "==" also serves for looking an address up in a named set,
// while a list of states needs "in".
bj::object Match(bj::value left, bj::value right, std::string_view op = "==") {
  return {{"match", bj::object{{"op", op}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}

bj::object Meta(std::string_view key, std::string_view iface) {
  return Match(bj::object{{"meta", bj::object{{"key", key}}}}, bj::string(iface));
}

// The address family of the tunnel's packets: nft's words for it.
struct Family {
  // Compared with IPPrefix::len to tell the families apart, so it counts the bytes of an address,
  // not the bits of a prefix.
  size_t len;                  // 4 or 16 bytes
  std::string_view protocol;   // "ip", "ip6"
  std::string_view type;       // the sets' element type
  std::string_view suffix;     // of the sets' and maps' names: "4", "6"
};
constexpr Family kFamilies[] = {{4, "ip", "ipv4_addr", "4"}, {16, "ip6", "ipv6_addr", "6"}};

bj::object Payload(const Family& f, std::string_view field) {
  return {{"payload", bj::object{{"protocol", f.protocol}, {"field", field}}}};
}

bj::value Element(const IPPrefix& p) {
  return bj::object{{"prefix", bj::object{{"addr", net::AddressText(p)}, {"len", p.bits}}}};
}

// One inet table holds both families, but a set has a single element type, so each set and map
// exists once per family: "peers" becomes peers4 and peers6.
std::string Name(std::string_view base, const Family& f) { return std::string(base) + std::string(f.suffix); }

// An interval set of prefixes (all of family f, none overlapping another).
bj::object Set(const std::string& name, const Family& f, const std::vector<IPPrefix>& prefixes) {
  bj::array elem;
  for (const IPPrefix& p : prefixes) elem.push_back(Element(p));
  // The interval flag is what lets a set hold prefixes instead of single addresses. nft refuses
  // intervals that overlap, so callers must pass lists already freed of overlaps.
  return Command("add", "set", {{"family", kFamily}, {"table", kTable}, {"name", name}, {"type", f.type},
                                {"flags", bj::array{"interval"}}, {"elem", std::move(elem)}});
}

bj::object InSet(const Family& f, std::string_view field, const std::string& set) {
  // The @ tells nft that the text names a set; without it the address would be compared with the
  // name itself.
  return Match(Payload(f, field), bj::string("@" + set));
}

// The named counter that the address in field picks from map.
bj::object CounterOf(const Family& f, std::string_view field, const std::string& map) {
  bj::object lookup{{"key", Payload(f, field)}, {"data", "@" + map}};
  return {{"counter", bj::object{{"map", std::move(lookup)}}}};
}

bj::object Answers() {
  return Match(bj::object{{"ct", bj::object{{"key", "state"}}}}, bj::array{"established", "related"}, "in");
}

// A statement without arguments is written with a null value, as in {"accept": null}; masquerade
// takes the same form.
bj::object Verdict(std::string_view v) { return {{v, nullptr}}; }

std::vector<IPPrefix> OfFamily(const std::vector<IPPrefix>& all, size_t len) {
  std::vector<IPPrefix> out;
  for (const IPPrefix& p : all) {
    if (p.len == len) out.push_back(p);
  }
  return out;
}

lib::Result<std::vector<IPPrefix>> Prefixes(std::string_view list) {
  auto networks = net::NetworkList(list);
  if (!networks) return lib::Fail(networks.error());
  std::vector<IPPrefix> out;
  // The result of ParseIPPrefix is dereferenced unchecked, so this relies on NetworkList handing
  // back only text that parses.
  for (const std::string& n : *networks) out.push_back(*net::ParseIPPrefix(n));
  return net::WithoutCovered(out);
}

// The identifier becomes part of a counter's name, so only letters, digits, _ and - pass. With 64
// characters at most, the longest name is "back-" and 64 more, 69 in all.
bool StrictCounterID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char ch : id) {
    if (!std::isalnum(ch) && ch != '_' && ch != '-') return false;
  }
  return true;
}

// A peer that gets rules: who is the wording for error messages, and sources holds its Allowed IPs
// of both families.
struct Peer {
  std::string id, who;
  net::Reach reach;
  std::vector<IPPrefix> sources;
};

// The peers' sources of one family, each with its peer, in address order;
// two that share an address are refused, since no set or map takes them.
struct Source {
  IPPrefix prefix;
  // Points into the vector of peers given to SourcesOf, which must outlive the sources and must
  // not grow or move meanwhile.
  const Peer* peer;
};
lib::Result<std::vector<Source>> SourcesOf(const std::vector<Peer>& peers, size_t len) {
  std::vector<Source> out;
  for (const Peer& p : peers) {
    for (const IPPrefix& s : OfFamily(p.sources, len)) out.push_back({s, &p});
  }
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) {
    return std::tie(a.prefix.addr, a.prefix.bits) < std::tie(b.prefix.addr, b.prefix.bits);
  });
  // Prefixes either nest or are apart: one that overlaps another overlaps its neighbour.
  for (size_t i = 1; i < out.size(); ++i) {
    if (net::Overlap(out[i - 1].prefix, out[i].prefix)) {
      return lib::Fail(out[i].peer->who + ": Allowed IPs overlap those of " + out[i - 1].peer->who);
    }
  }
  return out;
}

// A map from each source to its peer's counter of that kind.
bj::object CounterMap(const std::string& name, const Family& f, const std::vector<Source>& sources,
                      std::string (*counter)(std::string_view)) {
  bj::array elem;
  // A peer with several sources gets an element for each, all naming the same counter, so its
  // traffic adds up in one place.
  for (const Source& s : sources) elem.push_back(bj::array{Element(s.prefix), counter(s.peer->id)});
  return Command("add", "map", {{"family", kFamily}, {"table", kTable}, {"name", name}, {"type", f.type},
                                {"map", "counter"}, {"flags", bj::array{"interval"}}, {"elem", std::move(elem)}});
}

std::vector<IPPrefix> OfReach(const std::vector<Source>& sources, net::Reach r) {
  std::vector<IPPrefix> out;
  for (const Source& s : sources) {
    if (s.peer->reach == r) out.push_back(s.prefix);
  }
  return out;
}

std::string_view ReachSet(net::Reach r) { return r == net::Reach::Tunnel ? "tunnel" : r == net::Reach::Home ? "home" : "all"; }

// What the table is made of, gathered family by family.
struct Built {
  bj::array objects, forward, postrouting;
};

// The peers of reach r (sources of family f) let out to the destinations to
// (all: anywhere), counted; masqueraded out of the uplink unless r is tunnel.
void ReachRules(Built& b, const Family& f, net::Reach r, const std::vector<IPPrefix>& of,
                const std::vector<IPPrefix>& to, const std::string& tunnel, const std::string& uplink) {
  // For home and IPv4 these are home4, the peers' sources, and to-home4, the destinations they may
  // reach.
  std::string set = Name(ReachSet(r), f), dest = Name("to-" + std::string(ReachSet(r)), f);
  b.objects.push_back(Set(set, f, of));
  bj::array expr{Meta("iifname", tunnel), InSet(f, "saddr", set)};
  if (r != net::Reach::All) {
    b.objects.push_back(Set(dest, f, to));
    expr.push_back(InSet(f, "daddr", dest));
  }
  // Statements run from left to right, so the counter must come after the matches, to count only
  // what is let out, and before accept, which ends the rule.
  expr.push_back(CounterOf(f, "saddr", Name("out", f)));
  expr.push_back(Verdict("accept"));
  b.forward.push_back(Command("add", "rule", Rule(kForward, std::move(expr))));
  // Traffic that stays within the tunnel's reach keeps the peers' own addresses. With no way out
  // there is no interface to masquerade on, so the forward rule stands alone.
  if (r == net::Reach::Tunnel || uplink.empty()) return;
  b.postrouting.push_back(
      Command("add", "rule", Rule(kPostrouting, {Meta("oifname", uplink), InSet(f, "saddr", set), Verdict("masquerade")})));
}

// New connections from outside (any interface but the tunnel) to network
// dropped; answers to what the peers opened pass.
bj::object RefuseInbound(const Family& f, const IPPrefix& network, const std::string& tunnel) {
  // Matches by the states that are refused instead of accepting the others, so packets of
  // established and related connections fall through to the later rules. This has to come first in
  // the chain, since an accept before it would end the evaluation.
  return Command("add", "rule", Rule(kForward, {Match(bj::object{{"meta", bj::object{{"key", "iifname"}}}}, bj::string(tunnel), "!="),
                                                Meta("oifname", tunnel), Match(Payload(f, "daddr"), Element(network)),
                                                Match(bj::object{{"ct", bj::object{{"key", "state"}}}},
                                                      bj::array{"new", "invalid", "untracked"}, "in"),
                                                Verdict("drop")}));
}

// One family's part: the set of every enforced source and the counter maps,
// the answers back, each reach's rules, and the drop of the rest of what
// those peers send; uplink is this family's way out to masquerade through
// (empty: none).
void FamilyRules(Built& b, const Family& f, const std::vector<Source>& sources, const std::string& tunnel,
                 const std::string& uplink, const std::map<net::Reach, std::vector<IPPrefix>>& allowed) {
  // Without sources there is nothing to match, so the family gets no sets, maps or rules at all.
  if (sources.empty()) return;
  std::vector<IPPrefix> enforced;
  for (const Source& s : sources) enforced.push_back(s.prefix);
  std::string peers = Name("peers", f);
  b.objects.push_back(Set(peers, f, enforced));
  b.objects.push_back(CounterMap(Name("out", f), f, sources, OutCounter));
  b.objects.push_back(CounterMap(Name("back", f), f, sources, BackCounter));
  // Placed before the reach rules and the drop, so a peer's answer to another peer passes even
  // where its own reach would not let it open that connection.
  b.forward.push_back(Command("add", "rule", Rule(kForward, {Meta("oifname", tunnel), InSet(f, "daddr", peers), Answers(),
                                                             CounterOf(f, "daddr", Name("back", f)), Verdict("accept")})));
  // The reach rules ask for no connection state, so what a peer sends out of the tunnel is checked
  // packet by packet, and a narrower reach also stops connections already open.
  for (net::Reach r : {net::Reach::Tunnel, net::Reach::Home, net::Reach::All}) {
    std::vector<IPPrefix> of = OfReach(sources, r);
    // allowed has entries for tunnel and home only; at() would throw for all, which needs no list
    // of destinations.
    std::vector<IPPrefix> to = r == net::Reach::All ? std::vector<IPPrefix>{} : OfFamily(allowed.at(r), f.len);
    // A reach with no destinations in this family gets no accept rule. Its peers are still in the
    // peers set, so the drop below refuses what they send.
    if (!of.empty() && (r == net::Reach::All || !to.empty())) ReachRules(b, f, r, of, to, tunnel, uplink);
  }
  // Must stay last for the family. A home peer's packet to an address in to-home4 was accepted
  // above; one to any other address matched nothing and ends here.
  b.forward.push_back(Command("add", "rule", Rule(kForward, {Meta("iifname", tunnel), InSet(f, "saddr", peers), Verdict("drop")})));
}

lib::Result<std::vector<Peer>> EnforcedPeers(const config::Config& c) {
  std::vector<Peer> out;
  for (const config::WgPeer& p : c.WgPeers) {
    net::Reach r = net::ReachOf(c, p);
    // Skipped before the checks, so a custom peer's identifier or Allowed IPs cannot make the
    // build fail.
    if (r == net::Reach::Custom) continue;
    std::string who = "peer " + (p.Name.empty() ? p.ID : p.Name);
    if (!StrictCounterID(p.ID)) return lib::Fail(who + ": its identifier cannot name a counter");
    auto sources = Prefixes(p.AllowedIPs);
    if (!sources) return lib::Fail(who + ": Allowed IPs: " + sources.error().reason);
    // A peer without Allowed IPs has no source to recognise it by, so it is left out and not
    // counted as enforced.
    if (!sources->empty()) out.push_back({p.ID, who, r, std::move(*sources)});
  }
  return out;
}

// The IPv6 client network of v6, canonical; none when v6 names none.
lib::Result<std::optional<IPPrefix>> Network6(const Through6& v6) {
  // Success holding no value means that no network is set; a failure means that the text is not
  // IPv6.
  if (v6.network.empty()) return std::nullopt;
  auto p = net::ParseIPPrefix(net::NetworkOf(v6.network));
  if (!p || p->len != 16) return lib::Fail("the IPv6 client network is not an IPv6 network");
  return p;
}

// What tunnel and home let the peers reach, the IPv6 client network with them.
std::map<net::Reach, std::vector<IPPrefix>> Allowed(const config::Config& c, const std::vector<std::string>& home,
                                                    const std::optional<IPPrefix>& network6) {
  std::map<net::Reach, std::vector<IPPrefix>> allowed;
  for (net::Reach r : {net::Reach::Tunnel, net::Reach::Home}) {
    // Dereferenced unchecked: BuildRuleset must have passed the home networks and the client
    // network before this runs.
    std::vector<IPPrefix> to = *Prefixes(net::JoinList(net::ReachNetworks(r, c, home)));
    // Added before WithoutCovered, so a network that is already listed, or lies inside another,
    // does not go into the interval set twice.
    if (network6) to.push_back(*network6);
    allowed[r] = net::WithoutCovered(to);
  }
  return allowed;
}

// The commands that replace the table with what b holds.
bj::array Commands(const std::vector<Peer>& peers, Built& b) {
  bj::array cmds = Replace();
  for (const Peer& p : peers) {
    // Counters come first because the map elements refer to them; the sets and maps follow, since
    // the rules look them up.
    for (const std::string& name : {OutCounter(p.id), BackCounter(p.id)}) {
      cmds.push_back(Command("add", "counter", {{"family", kFamily}, {"table", kTable}, {"name", name}}));
    }
  }
  for (bj::value& o : b.objects) cmds.push_back(std::move(o));
  cmds.push_back(Command("add", "chain", Chain(kForward, "filter", "forward", 0)));
  for (bj::value& r : b.forward) cmds.push_back(std::move(r));
  // The nat chain is made only when a masquerade rule exists, so a board without one gets no NAT
  // hook from this table.
  if (!b.postrouting.empty()) {
    cmds.push_back(Command("add", "chain", Chain(kPostrouting, "nat", "postrouting", 100)));
    for (bj::value& r : b.postrouting) cmds.push_back(std::move(r));
  }
  return cmds;
}

}  // namespace

std::string OutCounter(std::string_view peerID) { return "out-" + std::string(peerID); }
std::string BackCounter(std::string_view peerID) { return "back-" + std::string(peerID); }

// The kernel keeps 16 bytes for a name, the closing zero included, hence 15. The names also serve
// as folders under /proc/sys/net, where "." and ".." would lead elsewhere.
bool StrictInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (unsigned char ch : name) {
    if (!std::isalnum(ch) && std::string_view("_=+.-").find(static_cast<char>(ch)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

lib::Result<Ruleset> BuildRuleset(const config::Config& c, const std::string& uplink,
                                  const std::vector<std::string>& home, const Through6& v6) {
  if (!StrictInterfaceName(c.WgInterface)) return lib::Fail("unusable tunnel interface name");
  // With the masquerade off this is empty, and FamilyRules then writes no IPv6 NAT. An uplink that
  // is set but empty also stays empty; only an unset one falls back to IPv4's.
  std::string uplink6 = v6.masquerade ? v6.uplink.value_or(uplink) : std::string();
  for (const std::string& u : {uplink, uplink6}) {
    if (!u.empty() && !StrictInterfaceName(u)) return lib::Fail("unusable uplink interface name");
  }
  if (net::NetworkOf(c.NetworkCIDR).empty()) return lib::Fail("the client network is not a network");
  auto network6 = Network6(v6);
  if (!network6) return lib::Fail(network6.error());
  auto peers = EnforcedPeers(c);
  if (!peers) return lib::Fail(peers.error());
  Ruleset out;
  out.refusesInbound6 = *network6 && !v6.masquerade;
  // The empty json tells the caller that no table is needed. Refusing inbound IPv6 needs one even
  // without a single enforced peer.
  if (peers->empty() && !out.refusesInbound6) return out;
  if (auto homeNetworks = Prefixes(net::JoinList(home)); !homeNetworks) {
    return lib::Fail("home networks: " + homeNetworks.error().reason);
  }
  auto allowed = Allowed(c, home, *network6);
  Built b;
  if (out.refusesInbound6) b.forward.push_back(RefuseInbound(kFamilies[1], **network6, c.WgInterface));
  for (const Family& f : kFamilies) {
    auto sources = SourcesOf(*peers, f.len);
    if (!sources) return lib::Fail(sources.error());
    const std::string& way = f.len == 4 ? uplink : uplink6;
    // The size before and after shows whether this family added a masquerade. If both families
    // leave by eth0, natOut lists it once.
    size_t before = b.postrouting.size();
    FamilyRules(b, f, *sources, c.WgInterface, way, allowed);
    bool listed = std::find(out.natOut.begin(), out.natOut.end(), way) != out.natOut.end();
    if (b.postrouting.size() > before && !listed) out.natOut.push_back(way);
  }
  out.nat = !b.postrouting.empty();
  out.enforced = static_cast<int>(peers->size());
  out.json = bj::serialize(bj::object{{"nftables", Commands(*peers, b)}});
  return out;
}

// Walks the listing and skips entries that are not counters of this table, so other kinds of entry
// do no harm. A peer with only one of its two counters listed keeps zeros for the other.
lib::Result<std::map<std::string, PeerCounters>> ParsePeerCounters(std::string_view json) {
  boost::system::error_code ec;
  bj::value v = bj::parse(json, ec);
  const bj::value* items = !ec && v.is_object() ? v.as_object().if_contains("nftables") : nullptr;
  if (items == nullptr || !items->is_array()) return lib::Fail("not a listing of nft -j");
  std::map<std::string, PeerCounters> out;
  for (const bj::value& item : items->as_array()) {
    const bj::value* c = item.is_object() ? item.as_object().if_contains("counter") : nullptr;
    if (c == nullptr || !c->is_object()) continue;
    const bj::object& o = c->as_object();
    auto text = [&](const char* k) {
      const bj::value* x = o.if_contains(k);
      return x != nullptr && x->is_string() ? std::string(x->as_string()) : std::string();
    };
    auto number = [&](const char* k) {
      const bj::value* x = o.if_contains(k);
      // Boost.JSON stores a number that fits as int64 and a larger one as uint64, so both are
      // read; a negative, missing or other value counts as 0.
      return x != nullptr && x->is_int64() && x->as_int64() >= 0 ? static_cast<uint64_t>(x->as_int64())
             : x != nullptr && x->is_uint64()                     ? x->as_uint64()
                                                                  : 0;
    };
    if (text("family") != kFamily || text("table") != kTable) continue;
    std::string name = text("name");
    for (auto [prefix, packets, bytes] : {std::tuple{"out-", &PeerCounters::outPackets, &PeerCounters::outBytes},
                                          {"back-", &PeerCounters::backPackets, &PeerCounters::backBytes}}) {
      if (!name.starts_with(prefix)) continue;
      // "out-ab12" gives the peer ab12. The prefix is tested only at the start, so a peer called
      // back-1 has the counter "out-back-1" and is still read as out.
      PeerCounters& p = out[name.substr(std::string_view(prefix).size())];
      p.*packets = number("packets");
      p.*bytes = number("bytes");
    }
  }
  return out;
}

std::string RemovalJson() {
  // The add keeps the delete from failing when the table is already gone.
  bj::array cmds{Command("add", "table", Table()), Command("delete", "table", Table())};
  return bj::serialize(bj::object{{"nftables", std::move(cmds)}});
}

}  // namespace firewall
