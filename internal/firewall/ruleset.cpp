#include "internal/firewall/ruleset.h"

#include <boost/json.hpp>

#include <tuple>

#include "internal/net/reach.h"

namespace firewall {
namespace {

namespace bj = boost::json;
using net::IPPrefix;

constexpr std::string_view kForward = "forward", kPostrouting = "postrouting";

bj::object Table() { return {{"family", kFamily}, {"name", kTable}}; }

bj::object Command(std::string_view verb, std::string_view kind, bj::object body) {
  return {{verb, bj::object{{kind, std::move(body)}}}};
}

// add, delete, add: the table replaced whether or not it was there.
bj::array Replace() {
  return {Command("add", "table", Table()), Command("delete", "table", Table()), Command("add", "table", Table())};
}

bj::object Chain(std::string_view name, std::string_view type, std::string_view hook, int prio) {
  return {{"family", kFamily}, {"table", kTable}, {"name", name}, {"type", type},
          {"hook", hook},      {"prio", prio},    {"policy", "accept"}};
}

bj::object Rule(std::string_view chain, bj::array expr) {
  return {{"family", kFamily}, {"table", kTable}, {"chain", chain}, {"expr", std::move(expr)}};
}

bj::object Match(bj::value left, bj::value right, std::string_view op = "==") {
  return {{"match", bj::object{{"op", op}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}

bj::object Meta(std::string_view key, std::string_view iface) {
  return Match(bj::object{{"meta", bj::object{{"key", key}}}}, bj::string(iface));
}

// ip or ip6 saddr/daddr within the prefixes (all of one family).
bj::object Address(std::string_view field, const std::vector<IPPrefix>& prefixes) {
  bj::array items;
  for (const IPPrefix& p : prefixes) {
    items.push_back(bj::object{{"prefix", bj::object{{"addr", net::AddressText(p)}, {"len", p.bits}}}});
  }
  std::string_view protocol = prefixes.front().len == 4 ? "ip" : "ip6";
  bj::value right = items.size() == 1 ? items.front() : bj::value(bj::object{{"set", std::move(items)}});
  return Match(bj::object{{"payload", bj::object{{"protocol", protocol}, {"field", field}}}}, std::move(right));
}

bj::object Answers() {
  return Match(bj::object{{"ct", bj::object{{"key", "state"}}}}, bj::array{"established", "related"}, "in");
}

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
  for (const std::string& n : *networks) out.push_back(*net::ParseIPPrefix(n));
  return net::WithoutCovered(out);
}

bool StrictCounterID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char ch : id) {
    if (!std::isalnum(ch) && ch != '_' && ch != '-') return false;
  }
  return true;
}

struct Peer {
  std::string id;
  net::Reach reach;
  std::vector<IPPrefix> sources;
};

// The rules of one peer for one address family of its sources: answers
// back, packets out to what it reaches, the rest of what it sends dropped.
void PeerRules(bj::array& out, const Peer& p, size_t len, const std::string& tunnel,
               const std::vector<IPPrefix>& allowed) {
  std::vector<IPPrefix> sources = OfFamily(p.sources, len);
  if (sources.empty()) return;
  out.push_back(Command("add", "rule", Rule(kForward, {Meta("oifname", tunnel), Address("daddr", sources), Answers(),
                                                        bj::object{{"counter", BackCounter(p.id)}}, Verdict("accept")})));
  std::vector<IPPrefix> to = OfFamily(allowed, len);
  if (p.reach == net::Reach::All || !to.empty()) {
    bj::array expr{Meta("iifname", tunnel), Address("saddr", sources)};
    if (p.reach != net::Reach::All) expr.push_back(Address("daddr", to));
    expr.push_back(bj::object{{"counter", OutCounter(p.id)}});
    expr.push_back(Verdict("accept"));
    out.push_back(Command("add", "rule", Rule(kForward, std::move(expr))));
  }
  out.push_back(Command("add", "rule", Rule(kForward, {Meta("iifname", tunnel), Address("saddr", sources),
                                                        Verdict("drop")})));
}

lib::Result<std::vector<Peer>> EnforcedPeers(const config::Config& c) {
  std::vector<Peer> out;
  for (const config::WgPeer& p : c.WgPeers) {
    net::Reach r = net::ReachOf(c, p);
    if (r == net::Reach::Custom) continue;
    std::string who = "peer " + (p.Name.empty() ? p.ID : p.Name);
    if (!StrictCounterID(p.ID)) return lib::Fail(who + ": its identifier cannot name a counter");
    auto sources = Prefixes(p.AllowedIPs);
    if (!sources) return lib::Fail(who + ": Allowed IPs: " + sources.error().reason);
    if (!sources->empty()) out.push_back({p.ID, r, std::move(*sources)});
  }
  return out;
}

void Masquerade(bj::array& out, const std::vector<Peer>& peers, const std::string& uplink, bool& nat) {
  std::vector<IPPrefix> beyond;
  for (const Peer& p : peers) {
    if (p.reach == net::Reach::Home || p.reach == net::Reach::All) beyond.insert(beyond.end(), p.sources.begin(), p.sources.end());
  }
  if (uplink.empty() || beyond.empty()) return;
  out.push_back(Command("add", "chain", Chain(kPostrouting, "nat", "postrouting", 100)));
  for (size_t len : {4u, 16u}) {
    std::vector<IPPrefix> sources = net::WithoutCovered(OfFamily(beyond, len));
    if (sources.empty()) continue;
    out.push_back(Command("add", "rule", Rule(kPostrouting, {Meta("oifname", uplink), Address("saddr", sources),
                                                              Verdict("masquerade")})));
  }
  nat = true;
}

}  // namespace

std::string OutCounter(std::string_view peerID) { return "out-" + std::string(peerID); }
std::string BackCounter(std::string_view peerID) { return "back-" + std::string(peerID); }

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
                                  const std::vector<std::string>& home) {
  if (!StrictInterfaceName(c.WgInterface)) return lib::Fail("unusable tunnel interface name");
  if (!uplink.empty() && !StrictInterfaceName(uplink)) return lib::Fail("unusable uplink interface name");
  if (net::NetworkOf(c.NetworkCIDR).empty()) return lib::Fail("the client network is not a network");
  auto peers = EnforcedPeers(c);
  if (!peers) return lib::Fail(peers.error());
  Ruleset out;
  if (peers->empty()) return out;
  auto homeNetworks = Prefixes(net::JoinList(home));
  if (!homeNetworks) return lib::Fail("home networks: " + homeNetworks.error().reason);
  bj::array cmds = Replace();
  cmds.push_back(Command("add", "chain", Chain(kForward, "filter", "forward", 0)));
  for (const Peer& p : *peers) {
    cmds.push_back(Command("add", "counter", {{"family", kFamily}, {"table", kTable}, {"name", OutCounter(p.id)}}));
    cmds.push_back(Command("add", "counter", {{"family", kFamily}, {"table", kTable}, {"name", BackCounter(p.id)}}));
  }
  for (const Peer& p : *peers) {
    auto allowed = Prefixes(net::JoinList(net::ReachNetworks(p.reach, c, home)));
    if (!allowed) return lib::Fail("client network: " + allowed.error().reason);
    for (size_t len : {4u, 16u}) PeerRules(cmds, p, len, c.WgInterface, *allowed);
  }
  Masquerade(cmds, *peers, uplink, out.nat);
  out.enforced = static_cast<int>(peers->size());
  out.json = bj::serialize(bj::object{{"nftables", std::move(cmds)}});
  return out;
}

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
      return x != nullptr && x->is_int64() && x->as_int64() >= 0 ? static_cast<uint64_t>(x->as_int64())
             : x != nullptr && x->is_uint64()                     ? x->as_uint64()
                                                                  : 0;
    };
    if (text("family") != kFamily || text("table") != kTable) continue;
    std::string name = text("name");
    for (auto [prefix, packets, bytes] : {std::tuple{"out-", &PeerCounters::outPackets, &PeerCounters::outBytes},
                                          {"back-", &PeerCounters::backPackets, &PeerCounters::backBytes}}) {
      if (!name.starts_with(prefix)) continue;
      PeerCounters& p = out[name.substr(std::string_view(prefix).size())];
      p.*packets = number("packets");
      p.*bytes = number("bytes");
    }
  }
  return out;
}

std::string RemovalJson() {
  bj::array cmds{Command("add", "table", Table()), Command("delete", "table", Table())};
  return bj::serialize(bj::object{{"nftables", std::move(cmds)}});
}

}  // namespace firewall
