// The console's nftables table built from a record: each reach's rules, no
// rule of the console's own under custom, the masquerade only where a peer
// reaches beyond the board, and values that do not pass refused. The built
// input is also fed to the real nft in a network namespace of the test's own,
// beside a table someone else made, which stays byte for byte.
#include "internal/firewall/ruleset.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "lib/process/process.h"
#include "tests/support/fake_host.h"
#include "tests/support/peer_record.h"

namespace {

namespace bj = boost::json;

// Both peers are built without a Reach here. A test that wants a peer to choose for itself sets
// WgPeers[1].Reach or the like on the copy it gets back. The uplink and the home networks are no
// part of the record; they go to BuildRuleset as arguments.
config::Config Record(const std::string& serverReach) {
  config::Config c;
  c.WgInterface = "wg0";
  c.NetworkCIDR = "10.6.0.0/24";
  c.WgSelf.Address = "10.6.0.1";
  c.WgSelf.Reach = serverReach;
  c.WgPeers = {testing_host::Client({.id = "p1", .name = "Phone", .address = "10.6.0.2"}),
               testing_host::Client({.id = "p2", .name = "Laptop", .address = "10.6.0.3"})};
  return c;
}

// Turns one value of nft's JSON into the short words Listing prints, calling itself for nested
// values. Strings and integers stand as they are and arrays are joined with commas, so an empty
// array gives "". A value that is neither of these nor an object makes as_object throw, which
// fails the test.
std::string Text(const bj::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_array()) {
    std::string out;
    for (const bj::value& x : v.as_array()) out += (out.empty() ? "" : ",") + Text(x);
    return out;
  }
  const bj::object& o = v.as_object();
  if (o.contains("prefix")) return Text(o.at("prefix").at("addr")) + "/" + Text(o.at("prefix").at("len"));
  // Only the key is kept, so a match on meta iifname reads "iifname", as nft's own language
  // allows; ct and payload below keep their first word, as in "ct state" and "ip saddr".
  if (o.contains("meta")) return Text(o.at("meta").at("key"));
  if (o.contains("ct")) return "ct " + Text(o.at("ct").at("key"));
  if (o.contains("payload")) return Text(o.at("payload").at("protocol")) + " " + Text(o.at("payload").at("field"));
  // A lookup in a named map, as the counter statement uses: the key is itself an expression, so it
  // goes through Text again and gives "ip saddr map @out4".
  if (o.contains("map")) return Text(o.at("map").at("key")) + " map " + Text(o.at("map").at("data"));
  // An expression with no short form is written out as JSON, so an unexpected one shows up whole
  // in the failed comparison instead of vanishing.
  return bj::serialize(v);
}

// The commands in nft's own words, one line each: "set home4 {10.6.0.2/32}",
// "map out4 {10.6.0.2/32:out-p1}", "forward: iifname wg0 ip saddr @home4 ... accept".
std::vector<std::string> Listing(const std::string& json) {
  std::vector<std::string> out;
  // The parsed document needs a name: looping straight over bj::parse(json).at(...) would leave
  // the loop holding a reference into a temporary already destroyed.
  bj::value parsed = bj::parse(json);
  for (const bj::value& cmd : parsed.at("nftables").as_array()) {
    // Each command is an object with one member, the verb, whose value again has one member, the
    // kind of thing acted on. Only the first member of each is read.
    const auto& [verb, body] = *cmd.as_object().begin();
    const auto& [kind, what] = *body.as_object().begin();
    if (kind == "table") {
      // The verb is printed for tables alone, because the add, delete, add at the head of the
      // input is what makes applying it a replacement.
      out.push_back(std::string(verb) + " table " + Text(what.at("family")) + " " + Text(what.at("name")));
    } else if (kind == "chain") {
      // Type, hook and policy must all be there, since at() throws on a missing key. The chain's
      // priority is not printed, so these listings do not check it.
      out.push_back("chain " + Text(what.at("name")) + " " + Text(what.at("type")) + " " + Text(what.at("hook")) +
                    " policy " + Text(what.at("policy")));
    } else if (kind == "counter") {
      out.push_back("counter " + Text(what.at("name")));
    } else if (kind == "set") {
      out.push_back("set " + Text(what.at("name")) + " {" + Text(what.at("elem")) + "}");
    } else if (kind == "map") {
      std::string elems;
      for (const bj::value& e : what.at("elem").as_array()) {
        elems += (elems.empty() ? "" : ",") + Text(e.as_array()[0]) + ":" + Text(e.as_array()[1]);
      }
      out.push_back("map " + Text(what.at("name")) + " {" + elems + "}");
    } else {
      // Whatever is none of the kinds above is read as a rule: its chain first, then its
      // expressions in order, as their order decides what the rule does.
      std::string line = Text(what.at("chain")) + ":";
      for (const bj::value& e : what.at("expr").as_array()) {
        const auto& [k, x] = *e.as_object().begin();
        if (k == "match") {
          std::string op = Text(x.at("op"));
          // Equality is left out as in nft's own language, other operators are written: "iifname
          // wg0", but "iifname != wg0" and "ct state in established,related".
          line += " " + Text(x.at("left")) + (op == "==" ? " " : " " + op + " ") + Text(x.at("right"));
        } else if (k == "counter") {
          line += " counter " + Text(x);
        } else {
          // Statements such as accept, drop and masquerade are printed by name alone; anything
          // they carry is not shown.
          line += " " + std::string(k);
        }
      }
      out.push_back(line);
    }
  }
  return out;
}

// The listing expected: peers (id, address), then each reach's sources and
// destinations (none for all), and the masquerade of home and all.
struct Class {
  std::string reach, sources, to;
};
// Writes the listing of an IPv4-only table by hand, independently of BuildRuleset. The test
// compares whole vectors, so the order here is part of what is checked: counters, sets and maps,
// then the forward chain, then postrouting. A peer under custom must be left out of peers by the
// caller.
std::vector<std::string> Expected(const std::vector<std::pair<std::string, std::string>>& peers,
                                  const std::vector<Class>& classes, bool nat) {
  // Deleting a table that does not exist is an error in nft, so it is added first; the delete then
  // works either way, and the last add starts from an empty table.
  std::vector<std::string> out = {"add table inet tarnvel", "delete table inet tarnvel", "add table inet tarnvel"};
  std::string all, outs, backs;
  for (const auto& [id, a] : peers) {
    out.push_back("counter out-" + id);
    out.push_back("counter back-" + id);
    all += (all.empty() ? "" : ",") + a;
    outs += (outs.empty() ? "" : ",") + a + ":out-" + id;
    backs += (backs.empty() ? "" : ",") + a + ":back-" + id;
  }
  out.push_back("set peers4 {" + all + "}");
  out.push_back("map out4 {" + outs + "}");
  out.push_back("map back4 {" + backs + "}");
  // Rules wait in these two lists while the loop writes the sets, because the sets of every reach
  // come before the first chain.
  std::vector<std::string> rules, masq;
  for (const Class& k : classes) {
    out.push_back("set " + k.reach + "4 {" + k.sources + "}");
    // The reach all has no destination set, and its accept rule below has no daddr match: any
    // destination will do.
    if (k.reach != "all") out.push_back("set to-" + k.reach + "4 {" + k.to + "}");
    rules.push_back("forward: iifname wg0 ip saddr @" + k.reach + "4" +
                    (k.reach == "all" ? "" : " ip daddr @to-" + k.reach + "4") + " counter ip saddr map @out4 accept");
    // Tunnel traffic stays within the client network, so it gets no masquerade rule; home and all
    // do.
    if (k.reach != "tunnel") masq.push_back("postrouting: oifname eth0 ip saddr @" + k.reach + "4 masquerade");
  }
  out.push_back("chain forward filter forward policy accept");
  // Replies to the peers come first in the chain and are counted on the back side by destination
  // address, the mirror of the out rules, which count by source.
  out.push_back("forward: oifname wg0 ip daddr @peers4 ct state in established,related counter ip daddr map @back4 accept");
  out.insert(out.end(), rules.begin(), rules.end());
  // The drop must follow every accept, as nft takes the first verdict it meets in a chain. It
  // names only the peers in peers4, so a peer under custom is not touched by it.
  out.push_back("forward: iifname wg0 ip saddr @peers4 drop");
  // A postrouting chain is expected only if it would hold a rule. The tunnel cases pass nat as
  // true and still get none, because masq stays empty.
  if (nat && !masq.empty()) {
    out.push_back("chain postrouting nat postrouting policy accept");
    out.insert(out.end(), masq.begin(), masq.end());
  }
  return out;
}

// One row of the table: the inputs of BuildRuleset and the listing they should give. An empty
// p2Reach leaves the second peer to follow the server's reach.
struct Case {
  const char* name;
  std::string serverReach;
  std::string p2Reach;  // the second peer's own choice
  std::string uplink;
  std::vector<std::string> home;
  std::vector<std::string> expected;  // empty: no table at all
};

TEST(BuildRuleset, EachReach) {
  const std::vector<std::pair<std::string, std::string>> both = {{"p1", "10.6.0.2/32"}, {"p2", "10.6.0.3/32"}};
  const std::string two = "10.6.0.2/32,10.6.0.3/32";
  const std::vector<Case> cases = {
      {"absent reach is custom: no table", "", "", "eth0", {"192.168.1.0/24"}, {}},
      {"custom adds nothing", "custom", "", "eth0", {"192.168.1.0/24"}, {}},
      {"tunnel: the client network, no NAT", "tunnel", "", "eth0", {"192.168.1.0/24"},
       Expected(both, {{"tunnel", two, "10.6.0.0/24"}}, true)},
      {"home: and the home networks, NAT", "home", "", "eth0", {"192.168.1.0/24"},
       Expected(both, {{"home", two, "10.6.0.0/24,192.168.1.0/24"}}, true)},
      {"home network inside the client network counts once", "home", "", "eth0", {"10.6.0.128/25"},
       Expected(both, {{"home", two, "10.6.0.0/24"}}, true)},
      {"all: anywhere, NAT", "all", "", "eth0", {}, Expected(both, {{"all", two, ""}}, true)},
      {"all without an uplink: no NAT", "all", "", "", {}, Expected(both, {{"all", two, ""}}, false)},
      {"a peer's all under the server's home", "home", "all", "eth0", {"192.168.1.0/24"},
       Expected(both, {{"home", "10.6.0.2/32", "10.6.0.0/24,192.168.1.0/24"}, {"all", "10.6.0.3/32", ""}}, true)},
      {"a peer's custom under the server's tunnel", "tunnel", "custom", "eth0", {},
       Expected({{"p1", "10.6.0.2/32"}}, {{"tunnel", "10.6.0.2/32", "10.6.0.0/24"}}, true)},
      {"a peer's home under the server's custom", "custom", "home", "eth0", {"192.168.1.0/24"},
       Expected({{"p2", "10.6.0.3/32"}}, {{"home", "10.6.0.3/32", "10.6.0.0/24,192.168.1.0/24"}}, true)},
  };
  for (const Case& k : cases) {
    config::Config c = Record(k.serverReach);
    c.WgPeers[1].Reach = k.p2Reach;
    auto r = firewall::BuildRuleset(c, k.uplink, k.home);
    ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().reason;
    if (k.expected.empty()) {
      EXPECT_EQ(r->json, "") << k.name;
      EXPECT_EQ(r->enforced, 0) << k.name;
      // No table means an empty string, which is not JSON; Listing would throw on it.
      continue;
    }
    EXPECT_EQ(Listing(r->json), k.expected) << k.name;
    // Masquerade rules come last in Expected, so its last line tells whether there are any.
    // Without an uplink the last line is the drop, and nat must be false.
    EXPECT_EQ(r->nat, k.expected.back().find("masquerade") != std::string::npos) << k.name;
  }
}

TEST(BuildRuleset, PeerSourcesAreItsAllowedNetworksCanonical) {
  config::Config c = Record("tunnel");
  c.WgPeers.resize(1);
  c.WgPeers[0].AllowedIPs = "10.6.0.2, 192.168.77.9/24, fd00::2";
  auto r = firewall::BuildRuleset(c, "eth0", {});
  ASSERT_TRUE(r.has_value()) << r.error().reason;
  std::vector<std::string> lines = Listing(r->json);
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("map out4 {10.6.0.2/32:out-p1,192.168.77.0/24:out-p1}"));
  EXPECT_TRUE(has("map out6 {fd00::2/128:out-p1}"));
  // The tunnel's client network is IPv4 alone: the peer's IPv6 packets all stop.
  EXPECT_FALSE(has("set to-tunnel6 {}"));
  // With the reach tunnel there is no postrouting chain, so the IPv6 drop is the very last line,
  // and no accept can follow it.
  EXPECT_EQ(lines.back(), "forward: iifname wg0 ip6 saddr @peers6 drop");
}

TEST(BuildRuleset, PeersThatShareAnAddressAreRefused) {
  config::Config c = Record("home");
  c.WgPeers[1].AllowedIPs = "10.6.0.3/32, 10.6.0.0/30";
  auto r = firewall::BuildRuleset(c, "eth0", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().reason, "peer Phone: Allowed IPs overlap those of peer Laptop");
  // One peer's own networks that nest are one.
  c.WgPeers[1].AllowedIPs = "10.6.0.3/32, 10.6.0.0/29";
  c.WgPeers[0].AllowedIPs = "10.6.0.9/32";
  r = firewall::BuildRuleset(c, "eth0", {});
  ASSERT_TRUE(r.has_value()) << r.error().reason;
  EXPECT_NE(r->json.find("\"len\":29"), std::string::npos);
}

TEST(BuildRuleset, RefusesValuesThatDoNotPass) {
  // Each row spoils one thing in inputs that are otherwise good, so the reason returned can only
  // come from that change.
  struct Bad {
    const char* name;
    std::function<void(config::Config&, std::string&, std::vector<std::string>&)> spoil;
    std::string reason;
  };
  // The long name has 16 characters, one more than the 15 Linux allows for an interface. In the
  // networks, 300 is too big for an octet and 10.6.0/24 has only three.
  const std::vector<Bad> cases = {
      {"tunnel name with a quote", [](auto& c, auto&, auto&) { c.WgInterface = "wg0\""; },
       "unusable tunnel interface name"},
      {"tunnel name too long", [](auto& c, auto&, auto&) { c.WgInterface = "abcdefghijklmnop"; },
       "unusable tunnel interface name"},
      {"uplink with a space", [](auto&, auto& up, auto&) { up = "eth 0"; }, "unusable uplink interface name"},
      {"peer network that does not parse", [](auto& c, auto&, auto&) { c.WgPeers[0].AllowedIPs = "10.6.0.2/32, x"; },
       "peer Phone: Allowed IPs: \"x\" is not a network"},
      {"home network that does not parse", [](auto&, auto&, auto& home) { home = {"300.1.1.0/24"}; },
       "home networks: \"300.1.1.0/24\" is not a network"},
      {"identifier that cannot name a counter", [](auto& c, auto&, auto&) { c.WgPeers[0].ID = "p 1"; },
       "peer Phone: its identifier cannot name a counter"},
      {"client network that does not parse", [](auto& c, auto&, auto&) { c.NetworkCIDR = "10.6.0/24"; },
       "the client network is not a network"},
  };
  for (const Bad& b : cases) {
    // Record, uplink and home networks are made anew for each row, so one row's damage does not
    // reach the next.
    config::Config c = Record("home");
    std::string uplink = "eth0";
    std::vector<std::string> home = {"192.168.1.0/24"};
    b.spoil(c, uplink, home);
    auto r = firewall::BuildRuleset(c, uplink, home);
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().reason, b.reason) << b.name;
  }
  // Under custom the peer's values are not the console's business.
  config::Config c = Record("custom");
  // The same kind of text is refused under home in the table above; here both peers follow the
  // server's custom, so their Allowed IPs do not stop the build.
  c.WgPeers[0].AllowedIPs = "nonsense";
  EXPECT_TRUE(firewall::BuildRuleset(c, "eth0", {}).has_value());
}

// Dual-stack peers: the IPv6 client network is what tunnel reaches in IPv6,
// NAT66 goes out of the IPv6 uplink while masquerading is on; off, nothing is
// masqueraded in IPv6 and new connections from outside to the network stop
// first, also when no peer has rules of the console's own.
config::Config DualStack(const std::string& reach) {
  // Each peer gets one address per family, the IPv6 ones inside fd00:6::/64. The IPv6 client
  // network itself is not set here: tests hand it over in Through6, and set NetworkCIDR6 where
  // they want it in the record too.
  config::Config c = Record(reach);
  c.WgPeers[0].AllowedIPs = "10.6.0.2/32, fd00:6::2/128";
  c.WgPeers[1].AllowedIPs = "10.6.0.3/32, fd00:6::3/128";
  return c;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The rule expected when IPv6 is routed without NAT. It matches only packets that enter from
// elsewhere and leave into the tunnel, and only those of no known connection, so replies to what a
// peer began do not match and go on to the rules below.
const std::string kRefusal =
    "forward: iifname != wg0 oifname wg0 ip6 daddr fd00:6::/64 ct state in new,invalid,untracked drop";

TEST(BuildRuleset, IPv6ThroughTheBoard) {
  // The rows name only the lines that matter to them: present must be in the listing, absent must
  // not. natOut is compared whole, order included.
  struct Want {
    const char* name;
    std::string reach;
    firewall::Through6 v6;
    std::vector<std::string> present, absent;
    std::vector<std::string> natOut;
  };
  const firewall::Through6 masq{"fd00:6::/64", "wlan0", true}, routed{"fd00:6::/64", "wlan0", false};
  // With masquerading, natOut names IPv4's uplink first and IPv6's after it. When IPv6 names no
  // uplink, its masquerade goes out of eth0, which is then listed once. When routed, only IPv4 is
  // still masqueraded, so eth0 stands alone.
  const std::vector<Want> cases = {
      {"tunnel reaches the IPv6 network", "tunnel", masq,
       {"set to-tunnel6 {fd00:6::/64}", "map out6 {fd00:6::2/128:out-p1,fd00:6::3/128:out-p2}"},
       {kRefusal},
       {}},
      {"home reaches it too", "home", masq, {"set to-home6 {fd00:6::/64}"}, {kRefusal}, {"eth0", "wlan0"}},
      {"all: NAT66 out of the IPv6 uplink", "all", masq,
       {"postrouting: oifname wlan0 ip6 saddr @all6 masquerade", "postrouting: oifname eth0 ip saddr @all4 masquerade"},
       {kRefusal},
       {"eth0", "wlan0"}},
      {"all over IPv4's uplink when IPv6 names none", "all", {"fd00:6::/64", std::nullopt, true},
       {"postrouting: oifname eth0 ip6 saddr @all6 masquerade"}, {}, {"eth0"}},
      {"routed: no NAT66, new connections from outside refused", "all", routed,
       {kRefusal, "postrouting: oifname eth0 ip saddr @all4 masquerade"},
       {"postrouting: oifname wlan0 ip6 saddr @all6 masquerade"},
       {"eth0"}},
      {"routed, every peer custom: the refusal alone", "custom", routed,
       {"chain forward filter forward policy accept", kRefusal}, {"set peers6 {fd00:6::2/128,fd00:6::3/128}"}, {}},
  };
  for (const Want& w : cases) {
    SCOPED_TRACE(w.name);
    auto r = firewall::BuildRuleset(DualStack(w.reach), "eth0", {"192.168.1.0/24"}, w.v6);
    ASSERT_TRUE(r.has_value()) << r.error().reason;
    std::vector<std::string> lines = Listing(r->json);
    for (const std::string& l : w.present) EXPECT_TRUE(Has(lines, l)) << l << "\n" << testing::PrintToString(lines);
    for (const std::string& l : w.absent) EXPECT_FALSE(Has(lines, l)) << l;
    EXPECT_EQ(r->natOut, w.natOut);
    EXPECT_EQ(r->refusesInbound6, !w.v6.masquerade);
    if (r->refusesInbound6) {
      auto chain = std::find(lines.begin(), lines.end(), "chain forward filter forward policy accept");
      ASSERT_NE(chain, lines.end());
      // The refusal has to be the first rule of the chain, even ahead of the accept for replies,
      // so that no accept can let a new connection through before it.
      EXPECT_EQ(*(chain + 1), kRefusal);  // before any accept
    }
  }
  // Masquerading on, or no IPv6 network: custom peers still need no table.
  EXPECT_EQ(firewall::BuildRuleset(DualStack("custom"), "eth0", {}, masq)->json, "");
  // Masquerading is off here, which would call for the refusal, but without an IPv6 client network
  // there is nothing to refuse for, so no table is built.
  EXPECT_EQ(firewall::BuildRuleset(DualStack("custom"), "eth0", {}, {"", "wlan0", false})->json, "");
  auto bad = firewall::BuildRuleset(DualStack("all"), "eth0", {}, {"10.9.0.0/24", "wlan0", true});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().reason, "the IPv6 client network is not an IPv6 network");
  auto badUplink = firewall::BuildRuleset(DualStack("all"), "eth0", {}, {"fd00:6::/64", "wl an0", true});
  ASSERT_FALSE(badUplink.has_value());
  EXPECT_EQ(badUplink.error().reason, "unusable uplink interface name");
}

// Home in both families: the IPv6 home networks beside the IPv6 client
// network are what home peers reach in IPv6, nothing beyond, NAT66 out of
// the IPv6 uplink as for the client network (none when routed); an
// IPv4-only record gets the very table it got before.
TEST(BuildRuleset, HomeInBothFamilies) {
  // One list carries both families. BuildRuleset must sort it: the IPv4 network goes to to-home4,
  // the two IPv6 ones to to-home6, each after the client network of its family.
  const std::vector<std::string> home = {"192.168.1.0/24", "2001:db8:60::/64", "fd12:1::/64"};
  const std::string home6 =
      "forward: iifname wg0 ip6 saddr @home6 ip6 daddr @to-home6 counter ip6 saddr map @out6 accept";
  struct Want {
    const char* name;
    firewall::Through6 v6;
    std::vector<std::string> present, absent;
  };
  const std::vector<Want> cases = {
      {"masqueraded", {"fd00:6::/64", "wlan0", true},
       {"set to-home6 {fd00:6::/64,2001:db8:60::/64,fd12:1::/64}", "set to-home4 {10.6.0.0/24,192.168.1.0/24}", home6,
        "postrouting: oifname wlan0 ip6 saddr @home6 masquerade", "forward: iifname wg0 ip6 saddr @peers6 drop"},
       {}},
      {"routed", {"fd00:6::/64", "wlan0", false},
       {"set to-home6 {fd00:6::/64,2001:db8:60::/64,fd12:1::/64}", home6},
       {"postrouting: oifname wlan0 ip6 saddr @home6 masquerade"}},
  };
  for (const Want& w : cases) {
    SCOPED_TRACE(w.name);
    config::Config c = DualStack("home");
    c.NetworkCIDR6 = "fd00:6::/64";
    auto r = firewall::BuildRuleset(c, "eth0", home, w.v6);
    ASSERT_TRUE(r.has_value()) << r.error().reason;
    std::vector<std::string> lines = Listing(r->json);
    for (const std::string& l : w.present) EXPECT_TRUE(Has(lines, l)) << l << "\n" << testing::PrintToString(lines);
    for (const std::string& l : w.absent) EXPECT_FALSE(Has(lines, l)) << l;
    // The accept of home6 comes before the drop of the rest.
    auto accept = std::find(lines.begin(), lines.end(), home6);
    auto drop = std::find(lines.begin(), lines.end(), "forward: iifname wg0 ip6 saddr @peers6 drop");
    // If the accept were missing, find would give end(), which is not before anything, so this
    // line fails then as well.
    EXPECT_LT(accept, drop);
  }
  // The peers of this record have IPv4 addresses only. The IPv6 home networks are still passed in
  // and must leave no trace: the whole listing is compared, so one extra set or rule would fail
  // it.
  auto v4 = firewall::BuildRuleset(Record("home"), "eth0", home);
  ASSERT_TRUE(v4.has_value()) << v4.error().reason;
  const std::string two = "10.6.0.2/32,10.6.0.3/32";
  EXPECT_EQ(Listing(v4->json), Expected({{"p1", "10.6.0.2/32"}, {"p2", "10.6.0.3/32"}},
                                        {{"home", two, "10.6.0.0/24,192.168.1.0/24"}}, true));
}

// Of the five items only two count. The out-p1 of table filter shares the name but not the table,
// and "other" has neither prefix; taking either in would change the numbers or the size checked
// below.
TEST(ParsePeerCounters, ByPeerFromNftsListing) {
  auto c = firewall::ParsePeerCounters(
      R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
        {"counter": {"family": "inet", "name": "out-p1", "table": "tarnvel", "handle": 2, "packets": 7, "bytes": 588}},
        {"counter": {"family": "inet", "name": "back-p1", "table": "tarnvel", "handle": 3, "packets": 6, "bytes": 504}},
        {"counter": {"family": "inet", "name": "out-p1", "table": "filter", "handle": 2, "packets": 99, "bytes": 9}},
        {"counter": {"family": "inet", "name": "other", "table": "tarnvel", "handle": 4, "packets": 1, "bytes": 1}}]})");
  ASSERT_TRUE(c.has_value()) << c.error().reason;
  ASSERT_EQ(c->size(), 1u);
  // The fields run out packets, out bytes, back packets, back bytes.
  EXPECT_EQ(c->at("p1"), (firewall::PeerCounters{7, 588, 6, 504}));
  EXPECT_FALSE(firewall::ParsePeerCounters("Error: No such file or directory").has_value());
  // Valid JSON of the wrong shape is an error too, just like the plain text nft prints when it
  // fails.
  EXPECT_FALSE(firewall::ParsePeerCounters("[]").has_value());
}

TEST(StrictInterfaceName, Table) {
  for (const char* good : {"wg0", "eth0", "enp0s3", "br-lan", "eth0.100", "a_b=c+d"}) {
    EXPECT_TRUE(firewall::StrictInterfaceName(good)) << good;
  }
  // Besides the characters refused, "." and ".." are, which Linux does not take as interface names
  // either, and the name of 16 characters, one over the limit.
  for (const char* bad : {"", ".", "..", "eth0 ", "wg/0", "wg0;x", "wg\"0", "abcdefghijklmnop", "é"}) {
    EXPECT_FALSE(firewall::StrictInterfaceName(bad)) << bad;
  }
}

// Runs the real nft and returns what it printed, errors included, so a failed check can show the
// reason. Pass ok to learn whether the command succeeded; without it a failure shows only in the
// text.
std::string Nft(const std::vector<std::string>& args, std::string_view input = {}, bool* ok = nullptr) {
  std::vector<std::string> argv{"/usr/sbin/nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = lib::process::Run(argv, lib::process::Output::Combined,
                             {.timeout = std::chrono::seconds(10), .input = input});
  if (ok != nullptr) *ok = r.ok();
  return r.output;
}

// The JSON of the whole ruleset less our table: what someone else made.
std::string Others() {
  // The table itself carries "name":"tarnvel", and what lies in it carries "table":"tarnvel"; both
  // are left out, as is nft's metainfo. The search relies on serialize writing no spaces after the
  // colons.
  bj::array kept;
  bj::value ruleset = bj::parse(Nft({"-j", "list", "ruleset"}));
  for (const bj::value& item : ruleset.at("nftables").as_array()) {
    std::string text = bj::serialize(item);
    if (item.as_object().contains("metainfo") || text.find("\"table\":\"tarnvel\"") != std::string::npos ||
        text.find("\"name\":\"tarnvel\"") != std::string::npos) {
      continue;
    }
    kept.push_back(item);
  }
  return bj::serialize(kept);
}

TEST(BuildRuleset, RealNftTakesItAndLeavesOtherTablesAlone) {
  std::string why;
  // An ASSERT that fails inside this lambda leaves only the lambda, not the test. The result in
  // ran tells whether the namespace could be used at all, and why says what went wrong if not.
  bool ran = testing_host::InNetworkNamespace("tun9", [&] {
    bool ok = false;
    Nft({"-f", "-"},
        "table inet filter {\n chain forward { type filter hook forward priority 0; policy drop; }\n"
        " chain input { type filter hook input priority 0; tcp dport 22 accept; }\n}\n"
        "table ip nat {\n chain POSTROUTING { type nat hook postrouting priority 100; oifname \"eth0\" masquerade; }\n}\n",
        &ok);
    ASSERT_TRUE(ok);
    // Taken before the console's table is loaded for the first time; every later comparison is
    // against this text.
    std::string before = Others();
    // Each table is loaded over the one before, without removal in between, so the loop also tests
    // that one reach replaces another.
    for (const char* reach : {"tunnel", "home", "all"}) {
      auto r = firewall::BuildRuleset(Record(reach), "eth0", {"192.168.1.0/24"});
      ASSERT_TRUE(r.has_value());
      std::string said = Nft({"-j", "-f", "-"}, r->json, &ok);
      ASSERT_TRUE(ok) << reach << ": " << said;
      std::string listed = Nft({"list", "table", "inet", "tarnvel"});
      EXPECT_NE(listed.find("iifname \"wg0\" ip saddr @" + std::string(reach) + "4 "), std::string::npos) << listed;
      EXPECT_NE(listed.find("10.6.0.2 : \"out-p1\""), std::string::npos) << listed;
      // Only the console's table is listed here, so the masquerade in the other table does not
      // count.
      EXPECT_EQ(listed.find("masquerade") != std::string::npos, std::string(reach) != "tunnel") << listed;
      EXPECT_EQ(Others(), before) << reach;
    }
    // The table of the last round, all, is still loaded. Both peers must have counters, and p1's
    // stand at zero, as nothing has been forwarded.
    auto counted = firewall::ParsePeerCounters(Nft({"-j", "list", "counters", "table", "inet", "tarnvel"}));
    ASSERT_TRUE(counted.has_value()) << counted.error().reason;
    EXPECT_EQ(counted->size(), 2u);
    EXPECT_EQ(counted->at("p1"), firewall::PeerCounters{});
    // Applied twice: replaced, not doubled.
    auto r = firewall::BuildRuleset(Record("home"), "eth0", {});
    Nft({"-j", "-f", "-"}, r->json, &ok);
    Nft({"-j", "-f", "-"}, r->json, &ok);
    std::string listed = Nft({"list", "table", "inet", "tarnvel"});
    // A second copy of the counter would make the first and the last place found differ.
    EXPECT_EQ(listed.find("counter out-p1 {"), listed.rfind("counter out-p1 {")) << listed;
    Nft({"-j", "-f", "-"}, firewall::RemovalJson(), &ok);
    EXPECT_TRUE(ok);
    // Listing a table that is gone fails, so false is the proof that the removal worked.
    Nft({"list", "table", "inet", "tarnvel"}, {}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Others(), before);
    // Removing what is not there is no failure.
    Nft({"-j", "-f", "-"}, firewall::RemovalJson(), &ok);
    EXPECT_TRUE(ok);
    // IPv6 both ways: NAT66 out of the uplink, and routed with the refusal.
    for (bool masquerade : {true, false}) {
      auto v6 = firewall::BuildRuleset(DualStack("all"), "eth0", {}, {"fd00:6::/64", "eth0", masquerade});
      ASSERT_TRUE(v6.has_value());
      std::string said = Nft({"-j", "-f", "-"}, v6->json, &ok);
      ASSERT_TRUE(ok) << said;
      listed = Nft({"list", "table", "inet", "tarnvel"});
      EXPECT_EQ(listed.find("ip6 saddr @all6 masquerade") != std::string::npos, masquerade) << listed;
      // nft prints the states in an order of its own: the rule is sent as new,invalid,untracked
      // and comes back as invalid,new,untracked, which is why kRefusal cannot be searched for
      // here.
      EXPECT_EQ(listed.find("iifname != \"wg0\" oifname \"wg0\" ip6 daddr fd00:6::/64 ct state invalid,new,untracked drop") !=
                    std::string::npos,
                !masquerade)
          << listed;
    }
    // Home in both families, NAT66 with it.
    config::Config home = DualStack("home");
    home.NetworkCIDR6 = "fd00:6::/64";
    // Here eth0 serves as uplink for both families, and the home list mixes them, so nft has to
    // accept a table with home sets of each kind at once.
    auto h = firewall::BuildRuleset(home, "eth0", {"192.168.1.0/24", "2001:db8:60::/64"}, {"fd00:6::/64", "eth0", true});
    ASSERT_TRUE(h.has_value());
    std::string said = Nft({"-j", "-f", "-"}, h->json, &ok);
    ASSERT_TRUE(ok) << said;
    listed = Nft({"list", "table", "inet", "tarnvel"});
    EXPECT_NE(listed.find("iifname \"wg0\" ip6 saddr @home6 ip6 daddr @to-home6 "), std::string::npos) << listed;
    EXPECT_NE(listed.find("2001:db8:60::/64"), std::string::npos) << listed;
    EXPECT_NE(listed.find("ip6 saddr @home6 masquerade"), std::string::npos) << listed;
    // The last table is still loaded at this point; Others leaves it out, so the text must be
    // equal even so.
    EXPECT_EQ(Others(), before);
  }, &why);
  ASSERT_TRUE(ran) << why;
}

}  // namespace
