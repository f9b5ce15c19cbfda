/*
 * Turns facts about a WireGuard host, gathered beforehand, into report lines that carry a verdict,
 * a reason in plain words and, where something can be done, a fix. Each Check function works from
 * its arguments and keeps nothing between calls, so the checks can run alone and in any order.
 * Those that give a single line return at the first test that matches, so the order of their tests
 * decides both verdict and wording; CheckDrops, CheckDns and CheckPeerTraffic collect one line per
 * finding instead. The firewall checks go deepest: CheckDrops walks the chains rule by rule and
 * follows jumps, and CheckNat6 reuses CheckNat on a copy of the facts.
 */
#include "internal/host/self_check.h"

#include <algorithm>

#include "internal/net/address_pool.h"

namespace host {

// The switch has no default case, so a compiler that checks enum switches can point out an
// enumerator added later. The return after it catches a value outside the enum and reports it as
// the worst verdict, not as a pass.
std::string VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Pass: return "pass";
    case Verdict::Warn: return "warn";
    case Verdict::Fail: return "fail";
  }
  return "fail";
}

namespace {

// Fills CheckLine by position, so the order here must follow the member order of the struct. The
// texts are all strings: swapping two members there would still compile and would silently put a
// title where a reason belongs. A pass leaves out the last two arguments.
CheckLine Line(std::string id, Verdict v, std::string title, std::string reason, std::string fix = {},
               std::string action = {}) {
  return {std::move(id), v, std::move(title), std::move(reason), std::move(fix), std::move(action)};
}

}  // namespace

// Each test relies on the ones before it: a link state means something only for a device that
// exists, and a bound socket only for a known port. Put the first fault first, since the later
// ones often follow from it.
CheckLine CheckTunnel(const TunnelFacts& f) {
  const std::string title = "The tunnel is up and its UDP port is bound";
  if (!f.device) {
    return Line("tunnel", Verdict::Fail, title, "There is no WireGuard device " + f.iface + ".",
                "Start the tunnel on the dashboard.");
  }
  if (!f.up) {
    return Line("tunnel", Verdict::Fail, title, f.iface + " exists but its link is down.",
                "Stop and start the tunnel on the dashboard.");
  }
  // The port is text, and "0" stands for no port just as an empty string does. After this test
  // listenPort can be named in the messages below.
  if (f.listenPort.empty() || f.listenPort == "0") {
    return Line("tunnel", Verdict::Fail, title, f.iface + " listens on no UDP port.",
                "Set the listen port on the server page and restart the tunnel.");
  }
  if (!f.bound) {
    return Line("tunnel", Verdict::Fail, title,
                f.iface + " reports UDP port " + f.listenPort + ", but no socket is bound to it.",
                "Restart the tunnel; if it stays so, another program may hold the port.");
  }
  // The ports are compared as text, so both sides must be written the same way. An empty
  // storedPort skips the test, as there is nothing to compare with.
  if (!f.storedPort.empty() && f.storedPort != f.listenPort) {
    return Line("tunnel", Verdict::Fail, title,
                f.iface + " listens on UDP port " + f.listenPort + ", but the profiles name port " + f.storedPort + ".",
                "Restart the tunnel so it listens on the saved port.");
  }
  return Line("tunnel", Verdict::Pass, title, f.iface + " is up and listens on UDP port " + f.listenPort + ".");
}

// Sorts the interfaces that matter into those switched off and those whose switch could not be
// read, then reports the gravest finding. The tunnel always counts; the uplink counts only when
// some peer reaches beyond the board.
CheckLine CheckForwarding(const ForwardingFacts& f) {
  const std::string title = "Forwarding is on where a peer reaches beyond the board";
  std::vector<std::string> off, unread;
  auto note = [&](const std::string& name, const std::optional<bool>& on) {
    // An interface without a name is left out here, so a missing uplink does not turn up as an
    // unreadable switch; it gets its own failure below.
    if (name.empty()) return;
    // The presence test must come before the dereference: an empty optional means unread, which is
    // not the same as off.
    if (!on) unread.push_back(name);
    else if (!*on) off.push_back(name);
  };
  note(f.tunnel, f.tunnelOn);
  if (f.beyond) note(f.uplink, f.uplinkOn);
  auto names = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& n : v) out += (out.empty() ? "" : " and ") + n;
    return out;
  };
  // Comes before the switch results because without an uplink the advice to turn forwarding on
  // would not help, and the text below would name an empty interface.
  if (f.beyond && f.uplink.empty()) {
    return Line("forwarding", Verdict::Fail, title, "The board has no default route, so nothing can leave it.",
                "Connect the board to the home network.");
  }
  // A switch known to be off outranks one that is unread. With beyond set this fails, because
  // peers lose what they are meant to reach; without it only traffic between peers suffers, so it
  // warns. For example, beyond false and tunnelOn false give a Warn that names the tunnel alone.
  if (!off.empty()) {
    std::string why = f.beyond ? "peers reach beyond the board, so packets must pass from " + f.tunnel + " to " +
                                     f.uplink + " and their answers back"
                               : "peers cannot reach each other through the board";
    return Line("forwarding", f.beyond ? Verdict::Fail : Verdict::Warn, title,
                "Forwarding is off on " + names(off) + ": " + why + ".",
                "Turn forwarding on for " + names(off) + " (the per-interface switches; the global one stays).",
                "forwarding");
  }
  if (!unread.empty()) {
    return Line("forwarding", Verdict::Warn, title, "The forwarding switch of " + names(unread) + " cannot be read.",
                "Check that the interface exists.");
  }
  if (!f.beyond) {
    return Line("forwarding", Verdict::Pass, title,
                "No peer reaches beyond the board; forwarding is on for " + f.tunnel + ", so peers reach each other.");
  }
  return Line("forwarding", Verdict::Pass, title, "Forwarding is on for " + f.tunnel + " and " + f.uplink + ".");
}

namespace {

// The separator goes in front of every name but the first, so {"a", "b"} gives "a and b", a single
// name stands alone and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& v, const char* with = " and ") {
  std::string out;
  for (const std::string& n : v) out += (out.empty() ? "" : with) + n;
  return out;
}

}  // namespace

// network6 serves only the message and is not tested, so whether this line applies to a tunnel
// without IPv6 is for the caller to decide.
CheckLine CheckForwarding6(const Forwarding6Facts& f) {
  const std::string title = "IPv6 forwarding is on for the IPv6 client network";
  if (!f.on) {
    return Line("forwarding6", Verdict::Warn, title, "The IPv6 forwarding switch cannot be read: IPv6 may be off in the kernel.",
                "Check that the kernel has IPv6 (no ipv6.disable=1 on its command line).");
  }
  if (!*f.on) {
    return Line("forwarding6", Verdict::Fail, title,
                "IPv6 forwarding is off: the peers' IPv6 packets (" + f.network6 + ") stop at the board.",
                "Turn IPv6 forwarding on, after setting accept_ra to 2 on the uplinks so they keep their IPv6 "
                "default route and address.",
                "forwarding6");
  }
  std::vector<std::string> deaf;
  // Looked at only once forwarding is known to be on: accept_ra 1 takes router advertisements on a
  // host that does not forward and stops doing so on one that does, while 2 takes them in both
  // cases.
  for (const auto& [iface, ra] : f.uplinks) {
    if (ra == 1) deaf.push_back(iface);
  }
  if (!deaf.empty()) {
    std::string fix;
    // The inner parentheses are needed: they build a std::string first. Without them the separator
    // and the literal would be two character pointers, which cannot be added. Two interfaces give
    // two commands parted by "; ".
    for (const std::string& i : deaf) fix += (fix.empty() ? "" : "; ") + ("sysctl -w net.ipv6.conf." + i + ".accept_ra=2");
    return Line("forwarding6", Verdict::Warn, title,
                "IPv6 forwarding is on, and " + Joined(deaf) +
                    " ignores router advertisements while the board forwards (accept_ra 1): its IPv6 default route "
                    "and address go when they expire.",
                fix + ".");
  }
  if (f.uplinks.empty()) {
    return Line("forwarding6", Verdict::Warn, title,
                "IPv6 forwarding is on, but the board has no IPv6 default route: peers reach only the board and each "
                "other over IPv6.",
                "Connect the board to a network that gives it IPv6, or leave the IPv6 client network out.");
  }
  std::vector<std::string> names;
  for (const auto& u : f.uplinks) names.push_back(u.first);
  return Line("forwarding6", Verdict::Pass, title,
              "IPv6 forwarding is on, and " + Joined(names) + " keeps taking router advertisements.");
}

namespace {

bool Inet(const FwChain& c) { return c.family == "ip" || c.family == "ip6" || c.family == "inet"; }

// All three tests count: a table of the same name in another family, or one read from the legacy
// tables, is a different table and must still be examined by CheckDrops.
bool OwnTable(const FilterFacts& f, const FwChain& c) {
  return c.source == "nftables" && c.family == "inet" && c.table == f.ownTable;
}

// One source entry that covers the network is enough. A network or an entry that does not parse
// matches nothing, so bad text can never make a rule look like it applies.
bool CoversNetwork(const std::vector<std::string>& saddr, const std::string& network) {
  auto inner = net::ParseIPPrefix(network);
  if (!inner) return false;
  return std::any_of(saddr.begin(), saddr.end(), [&](const std::string& s) {
    auto outer = net::ParseIPPrefix(s);
    return outer && outer->len == inner->len && net::Covers(*outer, *inner);
  });
}

// Whether a chain's family carries the network's packets (inet carries both).
bool SameFamily(const FwChain& c, const std::string& network) {
  // Only IPv6 text contains a colon, so this tells the families apart without parsing the prefix.
  bool v6 = network.find(':') != std::string::npos;
  return c.family == "inet" || c.family == (v6 ? "ip6" : "ip");
}

// Whether a NAT rule takes the client network's packets.
bool NatsNetwork(const FwRule& r, const std::string& network) {
  // A negated source means "everything but these", so its addresses cannot be read as the ones the
  // rule takes. A rule with no source at all takes every packet, hence the empty case below.
  if (!r.nat || r.saddrNegated) return false;
  return r.saddr.empty() || CoversNetwork(r.saddr, network);
}

}  // namespace

// Looks for proof of NAT first and asks whether it is needed only afterwards, so a rule that is
// found is named even when no peer reaches beyond the board. A missing rule becomes a failure only
// when NAT is needed and at least one ruleset could be read.
CheckLine CheckNat(const FilterFacts& f) {
  const std::string title = "NAT exists for the client network";
  for (const Firewall& fw : f.rulesets) {
    // The presence of the console's table settles the line; its rules are not looked at. This
    // holds for IPv6 too, since an inet table serves both families and CheckNat6 comes through
    // here.
    for (const auto& [family, name] : fw.tables) {
      if (family == "inet" && name == f.ownTable) {
        return Line("nat", Verdict::Pass, title, "The console's own table (inet " + f.ownTable + ") is in place.");
      }
    }
    for (const FwChain& c : fw.chains) {
      // A masquerade can stand only in a chain of the postrouting hook, or
      // in a chain such a chain jumps to.
      if ((c.hook != "postrouting" && !c.hook.empty()) || !Inet(c) || !SameFamily(c, f.clientNetwork)) continue;
      for (const FwRule& r : c.rules) {
        if (NatsNetwork(r, f.clientNetwork)) {
          return Line("nat", Verdict::Pass, title,
                      f.clientNetwork + " is translated by a rule of " + ChainName(c) + ".");
        }
      }
    }
  }
  if (!f.beyond) {
    return Line("nat", Verdict::Pass, title, "No peer reaches beyond the board, so no NAT is needed.");
  }
  // With nothing read, the absence of a rule proves nothing, so this warns and gives the reasons
  // for the failed reads instead of claiming that NAT is missing.
  if (f.rulesets.empty()) {
    std::string why;
    for (const std::string& u : f.unread) why += (why.empty() ? "" : "; ") + u;
    return Line("nat", Verdict::Warn, title, "No packet filter could be read: " + why + ".",
                "Install nftables (the nft tool) so the board's rules can be read.");
  }
  return Line("nat", Verdict::Fail, title,
              "No masquerade or source NAT rule takes " + f.clientNetwork +
                  ": answers from beyond the board go to addresses the home network does not know.",
              "Start the tunnel from the console, whose table adds it; or add your own rule, for example "
              "nft add rule ip nat postrouting ip saddr " + f.clientNetwork + " masquerade.");
}

// With masquerading off the question is whether the network can be routed as it is; with it on,
// the question is the same as for IPv4 and goes to CheckNat.
CheckLine CheckNat6(const FilterFacts& f, const std::string& network6, bool masquerade) {
  const std::string title = "NAT66 exists for the IPv6 client network";
  if (!masquerade) {
    auto p = net::ParseIPPrefix(network6);
    auto local = net::ParseIPPrefix("fc00::/7");
    // The /7 compares seven bits, so it takes in addresses that begin with fc as well as fd:
    // fd12::/64 lands here, 2001:db8::/64 does not. A network6 that does not parse also skips this
    // branch and gets the line below.
    if (p && local && net::Covers(*local, *p)) {
      return Line("nat6", f.beyond ? Verdict::Fail : Verdict::Warn, title,
                  "Masquerading is off, but " + network6 +
                      " is a unique local network: nothing beyond the board routes answers back to it.",
                  "Turn on Masquerade the IPv6 network on the server page, or use a global prefix routed to the board.");
    }
    return Line("nat6", Verdict::Pass, title,
                "Masquerading is off: " + network6 +
                    " goes out as it is, so the home router must route it to the board (which cannot be seen from here).");
  }
  // The facts are const, so a copy carries the IPv6 network in place of the IPv4 one. The colon in
  // it makes SameFamily pick the ip6 and inet chains, and the messages name the right network.
  FilterFacts six = f;
  six.clientNetwork = network6;
  CheckLine l = CheckNat(six);
  l.id = "nat6";
  l.title = title;
  // Only the failure's fix holds a command written for the ip family, so only that one is
  // replaced. The fix of a warning, to install nft, fits both families and stays.
  if (l.verdict == Verdict::Fail) {
    l.fix = "Start the tunnel from the console, whose table adds it; or add your own rule, for example "
            "nft add rule ip6 nat postrouting ip6 saddr " + network6 + " masquerade.";
  }
  return l;
}

namespace {

// Port ranges include both ends: {51000, 52000} lets in 51000 and 52000 alike. Without a port
// match only an accept free of conditions counts. One limited to established traffic, for example,
// would not admit the first packet of a new handshake.
bool AcceptsPort(const FwRule& r, int port) {
  if (!r.accept) return false;
  if (r.portMatch) {
    return std::any_of(r.ports.begin(), r.ports.end(), [&](auto range) { return range.first <= port && port <= range.second; });
  }
  return r.iif.empty() && r.oif.empty() && r.saddr.empty() && !r.saddrNegated && !r.established && !r.unknown;
}

// Any condition on a drop may spare the tunnel's packets, so a drop limited by port, interface,
// source or state, or with a part that was not understood, does not end a walk.
bool CatchAllDrop(const FwRule& r) {
  return r.drop && !r.portMatch && r.iif.empty() && r.oif.empty() && r.saddr.empty() && !r.saddrNegated &&
         !r.established && !r.unknown;
}

// How a walk through a chain ends for the packets a check follows.
enum class Walked { Accepted, Dropped, FellThrough };

// Chains that jump further than this are not followed.
constexpr int kMostJumps = 8;

// Walks c's rules in order for a packet to the tunnel's port: an accept
// for it, a drop of everything, or a jump whose chain ends either way,
// decides. (A jump's own conditions are not weighed: it is followed.)
Walked WalkInput(const Firewall& fw, const FwChain& c, int port, int depth) {
  for (const FwRule& r : c.rules) {
    if (AcceptsPort(r, port)) return Walked::Accepted;
    if (CatchAllDrop(r)) return Walked::Dropped;
    const FwChain* next = depth < kMostJumps ? JumpTarget(fw, c, r) : nullptr;
    if (Walked w = next ? WalkInput(fw, *next, port, depth + 1) : Walked::FellThrough; w != Walked::FellThrough) return w;
  }
  return Walked::FellThrough;
}

// Whether an input chain lets the tunnel's port in: its walk, else its policy.
bool InputLetsIn(const Firewall& fw, const FwChain& c, int port) {
  Walked w = WalkInput(fw, c, port, 0);
  // Any policy other than "drop", an empty one included, counts as letting packets in.
  return w == Walked::FellThrough ? c.policy != "drop" : w == Walked::Accepted;
}

// The same for forwarded packets: accepts for the tunnel's packets out
// (out) and for their answers back (back), met before a drop of everything.
Walked WalkForward(const Firewall& fw, const FwChain& c, const std::string& tunnel, int depth, bool& out, bool& back) {
  for (const FwRule& r : c.rules) {
    if (r.accept && r.iif == tunnel) out = true;
    // Answers come in on some other interface, so a rule tied to an incoming interface does not
    // count. A rule towards the tunnel does, and so does a general accept of established traffic.
    // For example, "iifname wg0 accept" followed by "ct state established accept" sets out and
    // then back, and the walk ends as Accepted.
    if (r.accept && r.iif.empty() && (r.oif == tunnel || (r.established && r.oif.empty()))) back = true;
    if (out && back) return Walked::Accepted;
    // Reached with at most one direction accepted, so a drop of everything here cuts off the other
    // one and the chain fails as a whole.
    if (CatchAllDrop(r)) return Walked::Dropped;
    const FwChain* next = depth < kMostJumps ? JumpTarget(fw, c, r) : nullptr;
    if (Walked w = next ? WalkForward(fw, *next, tunnel, depth + 1, out, back) : Walked::FellThrough;
        w != Walked::FellThrough) {
      return w;
    }
  }
  return Walked::FellThrough;
}

bool ForwardLetsThrough(const Firewall& fw, const FwChain& c, const std::string& tunnel) {
  // Each hooked chain starts with fresh flags, because every chain at a hook must let a packet
  // through: an accept in one cannot make up for a drop in another.
  bool out = false, back = false;
  Walked w = WalkForward(fw, c, tunnel, 0, out, back);
  return w == Walked::FellThrough ? c.policy != "drop" : w == Walked::Accepted;
}

// The rule is inserted at the head, not appended, because a rule placed after a drop of everything
// would never be reached. Legacy tables need the iptables tool of the right family, nftables
// chains the nft syntax.
std::string InputFix(const FwChain& c, int port) {
  std::string p = std::to_string(port);
  if (c.source == "iptables-legacy") {
    return std::string(c.family == "ip6" ? "ip6tables" : "iptables") + " -t " + c.table + " -I " + c.name +
           " -p udp --dport " + p + " -j ACCEPT, and save it where the host keeps its rules.";
  }
  return "nft insert rule " + c.family + " " + c.table + " " + c.name + " udp dport " + p +
         " accept, and add it where the host keeps its rules (/etc/nftables.conf).";
}

// Gives two rules to match the two directions WalkForward looks for: the tunnel's packets out, and
// only established or related ones back in. Both are inserted at the head so they come before any
// drop.
std::string ForwardFix(const FwChain& c, const std::string& tunnel) {
  std::string docker = c.table == "filter" && c.name == "FORWARD"
                           ? " Docker sets this policy; its own rules belong in its DOCKER-USER chain."
                           : "";
  if (c.source == "iptables-legacy") {
    std::string tool = c.family == "ip6" ? "ip6tables" : "iptables";
    return "Let the tunnel through in that table: " + tool + " -I " + c.name + " -i " + tunnel + " -j ACCEPT and " +
           tool + " -I " + c.name + " -o " + tunnel + " -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT." + docker;
  }
  std::string at = c.family + " " + c.table + " " + c.name;
  return "Let the tunnel through in that table: nft insert rule " + at + " iifname " + tunnel +
         " accept and nft insert rule " + at + " oifname " + tunnel + " ct state established,related accept." + docker;
}

}  // namespace

// Judges each chain at the input and forward hooks by itself. Chains without a hook are seen only
// through the jumps that lead to them.
std::vector<CheckLine> CheckDrops(const FilterFacts& f) {
  const std::string title = "Nothing else drops what the console accepts";
  std::vector<CheckLine> out;
  for (const Firewall& fw : f.rulesets) {
    for (const FwChain& c : fw.chains) {
      // Families such as bridge or arp are passed over, and so is the console's own table, since
      // this check is about the others.
      if (!Inet(c) || OwnTable(f, c)) continue;
      // The number counts failures, not chains: the first failing chain is drop-1 however many
      // good ones come before it. A chain has a single hook, so at most one of the two tests below
      // uses the id.
      std::string id = "drop-" + std::to_string(out.size() + 1);
      if (c.hook == "input" && !InputLetsIn(fw, c, f.port)) {
        out.push_back(Line(id, Verdict::Fail, title,
                           ChainName(c) + " drops incoming packets and accepts none for UDP port " +
                               std::to_string(f.port) + ", so no handshake reaches the tunnel.",
                           "The console cannot change other tables. Accept the port there: " + InputFix(c, f.port)));
      }
      if (c.hook == "forward" && !ForwardLetsThrough(fw, c, f.tunnel)) {
        out.push_back(Line(id, Verdict::Fail, title,
                           ChainName(c) + " drops forwarded packets, and an accept in one table does not "
                           "override a drop in another: peers reach nothing past the board.",
                           "The console cannot change other tables. " + ForwardFix(c, f.tunnel)));
      }
    }
  }
  if (!out.empty()) return out;
  // An empty list of findings also arises when there was nothing to examine, so this must come
  // before the passing line.
  if (f.rulesets.empty()) {
    return {Line("drops", Verdict::Warn, title, "No packet filter could be read.",
                 "Install nftables (the nft tool) so the board's rules can be read.")};
  }
  return {Line("drops", Verdict::Pass, title,
               "No other table drops the tunnel's UDP port " + std::to_string(f.port) + " or its forwarded packets.")};
}

namespace {

// A name as the profiles' endpoint holds it, an IPv6 literal without its brackets.
std::string Unbracketed(const std::string& name) {
  // The length test keeps a lone "[" from matching itself as both ends. "[]" becomes an empty
  // string, which CheckPublicName then treats as no name set.
  return name.size() >= 2 && name.front() == '[' && name.back() == ']' ? name.substr(1, name.size() - 2) : name;
}

}  // namespace

// A literal address and a DNS name take separate paths. A literal that differs from the lookup
// only warns, whereas a name that leads elsewhere fails, as does one that does not resolve.
CheckLine CheckPublicName(const PublicNameFacts& f) {
  const std::string title = "The public name leads to this board";
  std::string name = Unbracketed(f.name);
  if (name.empty()) {
    return Line("public-name", Verdict::Fail, title, "No public name or address is set: profiles have no endpoint.",
                "Set the public name on the server page.");
  }
  std::string seen = net::CanonicalAddress(f.publicIP);
  // An address the lookup sees in either family, or a stable IPv6 one of the board.
  auto board = [&f, &seen](const std::string& a) {
    std::string c = net::CanonicalAddress(a);
    // Without this test an entry that has no canonical form would equal an empty seen after a
    // failed lookup, and the check would pass on nothing.
    if (c.empty()) return false;
    if (c == seen || (!f.publicIP6.empty() && c == net::CanonicalAddress(f.publicIP6))) return true;
    return std::any_of(f.stable6.begin(), f.stable6.end(), [&c](const std::string& s) { return net::CanonicalAddress(s) == c; });
  };
  if (net::IsIPAddress(name)) {
    // Tried before the test for a failed lookup, so a literal that is one of the board's stable
    // IPv6 addresses passes even when the lookup gave no answer.
    if (board(name)) {
      return Line("public-name", Verdict::Pass, title, "The public address " + name + " is one the lookup sees or the board holds.");
    }
    if (seen.empty()) {
      return Line("public-name", Verdict::Warn, title,
                  "The public address lookup gave no answer to compare " + name + " with.",
                  "Check the board's way to the internet.");
    }
    if (net::CanonicalAddress(name) == seen) {
      return Line("public-name", Verdict::Pass, title, "The public address " + name + " is the one the lookup sees.");
    }
    return Line("public-name", Verdict::Warn, title,
                "The public address is " + name + ", but the lookup sees " + f.publicIP +
                    ": every profile points at an old address; a DNS name fixes it for good.",
                "Use a DNS name that follows the address (a dynamic DNS service), or set " + f.publicIP +
                    " on the server page and give the peers their profiles again.");
  }
  if (f.resolved.empty()) {
    return Line("public-name", Verdict::Fail, title,
                name + " does not resolve through the board's resolver" +
                    (f.resolveError.empty() ? "" : " (" + f.resolveError + ")") + ".",
                "Check the name's DNS record, or the dynamic DNS client that keeps it.");
  }
  std::string list;
  for (const std::string& a : f.resolved) list += (list.empty() ? "" : ", ") + a;
  // Must come before the comparison below, which has no guard of its own against two empty strings
  // being equal.
  if (seen.empty()) {
    return Line("public-name", Verdict::Warn, title,
                name + " resolves to " + list + "; the public address lookup gave no answer to compare with.",
                "Check the board's way to the internet.");
  }
  // One matching address among several is enough. This case is kept apart from the next so the
  // message can name the address seen; the next one covers matches through the board's IPv6
  // addresses.
  if (std::any_of(f.resolved.begin(), f.resolved.end(), [&](const std::string& a) { return net::CanonicalAddress(a) == seen; })) {
    return Line("public-name", Verdict::Pass, title, name + " resolves to " + f.publicIP + ", the address the lookup sees.");
  }
  if (std::any_of(f.resolved.begin(), f.resolved.end(), board)) {
    return Line("public-name", Verdict::Pass, title, name + " resolves to " + list + ", an address of this board.");
  }
  return Line("public-name", Verdict::Fail, title,
              name + " resolves to " + list + ", but the public address lookup sees " + f.publicIP + ".",
              "Point the name at " + f.publicIP + " (its A record, or the dynamic DNS client that keeps it).");
}

// Sorts each IPv6 address into stable, temporary or foreign and reports the worst group found: a
// single foreign address outweighs any number of good ones, because a peer may pick it.
std::optional<CheckLine> CheckPublicName6(const PublicNameFacts& f) {
  const std::string title = "The public name's IPv6 address is the board's stable one";
  std::string name = Unbracketed(f.name);
  std::vector<std::string> given;
  // One side of the conditional is a new vector, so the whole yields a temporary, a copy in the
  // case of f.resolved. The range-for keeps it alive for the length of the loop.
  for (const std::string& a : net::IsIPAddress(name) ? std::vector<std::string>{name} : f.resolved) {
    if (a.find(':') != std::string::npos) given.push_back(net::CanonicalAddress(a));
  }
  if (given.empty()) return std::nullopt;
  auto stable = [&f](const std::string& a) {
    return std::any_of(f.stable6.begin(), f.stable6.end(), [&a](const std::string& s) { return net::CanonicalAddress(s) == a; });
  };
  std::string seen6 = net::CanonicalAddress(f.publicIP6);
  std::vector<std::string> temporary, foreign;
  for (const std::string& a : given) {
    // Stable comes first: where the board goes out with its stable address, that address also
    // equals seen6 and would otherwise be reported as temporary.
    if (stable(a)) continue;
    (a == seen6 ? temporary : foreign).push_back(a);
  }
  std::string instead = f.stable6.empty() ? "the board's stable IPv6 address" : "the board's stable address " + f.stable6[0];
  if (!foreign.empty()) {
    // With no stable address to compare with, the address cannot be shown to belong to another
    // host, so this warns instead of failing.
    if (f.stable6.empty()) {
      return Line("public-name6", Verdict::Warn, title,
                  name + " gives " + Joined(foreign, ", ") + " over IPv6; the board has no stable IPv6 address on its "
                  "IPv6 uplink to compare it with.",
                  "Check the board's IPv6 way out.");
    }
    return Line("public-name6", Verdict::Fail, title,
                name + " gives " + Joined(foreign, ", ") + " over IPv6, which is not an address of this board.",
                "Point the AAAA record at " + instead + ".");
  }
  if (!temporary.empty()) {
    return Line("public-name6", Verdict::Warn, title,
                name + " gives " + Joined(temporary, ", ") +
                    ", the temporary (privacy) address the board goes out with: it changes, and profiles then reach "
                    "nothing over IPv6.",
                "Point the AAAA record at " + instead + ".");
  }
  return Line("public-name6", Verdict::Pass, title, name + " gives " + Joined(given, ", ") + ", a stable IPv6 address of this board.");
}

// An unread MTU on either side ends the check early, since the limit needs both values.
CheckLine CheckMtu(const MtuFacts& f) {
  const std::string title = "The tunnel's MTU fits the uplink's";
  if (!f.tunnelMtu) {
    return Line("mtu", Verdict::Warn, title, "The MTU of " + f.tunnel + " cannot be read: the tunnel is not up.",
                "Start the tunnel.");
  }
  if (!f.uplinkMtu) {
    return Line("mtu", Verdict::Warn, title, "The board has no uplink whose MTU could be read.",
                "Connect the board to the home network.");
  }
  // An uplink of 1500 gives a limit of 1420: a tunnel MTU of 1420 passes and 1421 fails. The fix
  // sets the tunnel to exactly this limit.
  int limit = *f.uplinkMtu - 80;
  std::string mtu = std::to_string(*f.tunnelMtu);
  if (*f.tunnelMtu > limit) {
    return Line("mtu", Verdict::Fail, title,
                f.tunnel + " has MTU " + mtu + ", more than " + f.uplink + "'s " + std::to_string(*f.uplinkMtu) +
                    " less 80 (" + std::to_string(limit) + "): large packets are lost on the way.",
                "ip link set dev " + f.tunnel + " mtu " + std::to_string(limit) + ".");
  }
  // The tunnel is known to be within the limit here, so only the lower bound for IPv6 is left.
  // With an uplink of 1500 and a tunnel of 1200 the fix raises the tunnel to 1420. With an uplink
  // of 1340 the limit is 1260, so the uplink itself must grow; the 1360 in the text is 1280 plus
  // 80.
  if (f.ipv6 && *f.tunnelMtu < 1280) {
    // Where the uplink leaves room, the tunnel's own MTU is what is too small.
    std::string fix = limit >= 1280 ? "ip link set dev " + f.tunnel + " mtu " + std::to_string(limit) + "."
                                    : f.uplink + "'s MTU (" + std::to_string(*f.uplinkMtu) +
                                          ") is too small for IPv6 in the tunnel: raise it to 1360 or more, or keep "
                                          "the tunnel to IPv4.";
    return Line("mtu", Verdict::Fail, title,
                f.tunnel + " has MTU " + mtu + ", but IPv6 runs in the tunnel and needs at least 1280.", fix);
  }
  return Line("mtu", Verdict::Pass, title,
              f.tunnel + " has MTU " + mtu + ", within " + f.uplink + "'s " + std::to_string(*f.uplinkMtu) + " less 80.");
}

// The 1 s in the messages is plain text: the wait itself happens where the answers are gathered,
// so a change there needs a change here.
std::vector<CheckLine> CheckDns(const std::vector<DnsAnswer>& answers) {
  const std::string title = "The DNS servers given to peers answer";
  if (answers.empty()) {
    return {Line("dns", Verdict::Pass, title, "Peers are given no DNS server; they keep their own.")};
  }
  std::vector<CheckLine> out;
  for (size_t i = 0; i < answers.size(); ++i) {
    const DnsAnswer& a = answers[i];
    // Numbered by place in the list, passes included, so dns-2 is the second server whether or not
    // the first one answered.
    std::string id = "dns-" + std::to_string(i + 1);
    if (a.answered) {
      out.push_back(Line(id, Verdict::Pass, title, a.server + " answered a query within 1 s."));
    } else {
      out.push_back(Line(id, Verdict::Fail, title, a.server + " did not answer a query within 1 s: " + a.error + ".",
                         "Give peers a DNS server that answers (server page, DNS), or start the one at " + a.server + "."));
    }
  }
  return out;
}

std::optional<CheckLine> CheckQuotas(const QuotaFacts& f) {
  // Returns no line at all, not a pass, and carried is not looked at in this case.
  if (f.limited == 0) return std::nullopt;
  const std::string title = "Peers over their quota are off the tunnel";
  if (f.carried.empty()) {
    return Line("quota", Verdict::Pass, title, "No peer over its quota is on " + f.iface + ".");
  }
  std::string names;
  for (const std::string& n : f.carried) names += (names.empty() ? "" : ", ") + n;
  return Line("quota", Verdict::Fail, title,
              names + (f.carried.size() == 1 ? " is over its quota" : " are over their quotas") + " and still on " + f.iface +
                  ", which lets the traffic through.",
              "The log says why the device kept it; a restart of the tunnel puts on only the peers in force.");
}

CheckLine CheckClock(const ClockFacts& f) {
  const std::string title = "The board's clock is synchronised";
  // The optional holds three states: this line tests whether anything was read, the next test
  // looks at the value. source is named only once a value is present.
  if (!f.synchronised) {
    return Line("clock", Verdict::Warn, title, "Neither timedated nor systemd-timesyncd says whether the clock is synchronised.",
                "Run a time service (systemd-timesyncd, chrony) on the board.");
  }
  if (!*f.synchronised) {
    return Line("clock", Verdict::Fail, title,
                f.source + " says the clock is not synchronised: a peer refuses a handshake whose time is older "
                "than the last one it saw, so after a reboot with a wrong clock peers may not connect.",
                "Turn time synchronisation on: timedatectl set-ntp true.");
  }
  return Line("clock", Verdict::Pass, title, f.source + " says the clock is synchronised.");
}

namespace {

// What one keepalive adds to a counter, and how little a peer can send back
// over a long life while its answers are lost (handshake replies only).
constexpr int64_t kKeepalive = 32;
constexpr int64_t kTotalsIn = 64 * 1024;
constexpr int64_t kTotalsBackAtMost = 16 * 1024;
constexpr size_t kMostPeerLines = 20;
// Packets out through the board with no answer at all: more than a lookup
// of a host that is down.
constexpr uint64_t kUnansweredOut = 10;

}  // namespace

// Tries three signs on each online peer, from the freshest to the oldest: the bytes between the
// two reads, the console's packet counters, then the totals since the tunnel started. The first
// that matches gives the reason, so a peer gets at most one line.
std::vector<CheckLine> CheckPeerTraffic(const std::vector<PeerTraffic>& peers) {
  const std::string title = "Traffic that goes in comes back";
  const std::string fix = "Packets from the peer reach the board, but no answers go back: see the forwarding, "
                          "NAT and firewall lines above.";
  std::vector<CheckLine> out;
  size_t online = 0, more = 0;
  for (const PeerTraffic& p : peers) {
    if (!p.online) continue;
    ++online;
    // rx is what came in from the peer and tx what went back. If the counters start again between
    // the reads, in turns negative and the first test below does not match.
    int64_t in = p.rx1 - p.rx0, back = p.tx1 - p.tx0;
    std::string reason;
    if (in > kKeepalive && back <= kKeepalive) {
      reason = p.name + ": " + std::to_string(in) + " bytes came in while the check watched, and " +
               (back == 0 ? "nothing" : "only a keepalive") + " went back.";
    } else if (p.outAndBackPackets && p.outAndBackPackets->first >= kUnansweredOut &&
               p.outAndBackPackets->second == 0) {
      // Ratio and cap work together. At 65536 bytes in, at most 1024 may have gone back for this
      // to match; from 1048576 bytes in, the cap of 16384 is the tighter bound. The cap is tested
      // before the multiplication, which keeps tx1 * 64 small.
      reason = p.name + ": " + std::to_string(p.outAndBackPackets->first) +
               " packets went out through the board, and no answer came back (the console's counters).";
    } else if (p.rx1 >= kTotalsIn && p.tx1 <= kTotalsBackAtMost && p.tx1 * 64 <= p.rx1) {
      reason = p.name + ": " + std::to_string(p.rx1) + " bytes came in since the tunnel started, and only " +
               std::to_string(p.tx1) + " went back.";
    }
    if (reason.empty()) continue;
    // Further peers are only counted: with 25 failing there are lines peer-1 to peer-20 and one
    // that speaks of 5 more.
    if (out.size() == kMostPeerLines) {
      ++more;
      continue;
    }
    out.push_back(Line("peer-" + std::to_string(out.size() + 1), Verdict::Fail, title, reason, fix));
  }
  if (more > 0) {
    out.push_back(Line("peer-more", Verdict::Fail, title, std::to_string(more) + " more peers show the same.", fix));
  }
  if (!out.empty()) return out;
  // Without an online peer nothing was measured. This passes, because peers that are away are no
  // fault of the board, but the text says that there was nothing to judge.
  if (online == 0) return {Line("peers", Verdict::Pass, title, "No peer has a recent handshake to judge.")};
  return {Line("peers", Verdict::Pass, title,
               std::to_string(online) + (online == 1 ? " peer" : " peers") + " with a recent handshake: traffic goes both ways.")};
}

// The same port stands on both sides, since the profiles name the port the tunnel listens on.
// Without a LAN address the note describes the target in words, so it stays usable while the board
// has no route.
std::string PortForwardNote(const std::string& port, const std::string& lanAddress) {
  std::string to = lanAddress.empty() ? "the board's address on the home network (the board has no default route now)"
                                      : lanAddress + ", the board's address on the home network";
  return "Forward UDP port " + port + " on the home router to " + to + ", port " + port + ".";
}

std::string PinholeNote(const std::string& port, const std::vector<std::string>& stable6) {
  if (stable6.empty()) return {};
  return "Over IPv6 the router forwards no port: its firewall needs a pinhole that lets UDP port " + port + " in to " +
         stable6[0] + ", the board's stable IPv6 address.";
}

}  // namespace host
