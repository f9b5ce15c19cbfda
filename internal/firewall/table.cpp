/*
 * Carries the ruleset to the kernel by running nft, and switches forwarding on and off along with
 * it. Apply installs the table first, then turns on IPv4 forwarding, then IPv6, and stops at the
 * first failure; Remove takes the table away and puts the switches back from their marks. The ways
 * out are read from the host's default routes, and they decide both the masquerade and which
 * networks count as home. No state is held in memory: whether the table exists is asked of nft
 * each time.
 */
#include "internal/firewall/table.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "internal/firewall/forwarding.h"
#include "internal/firewall/ruleset.h"
#include "internal/host/probes.h"
#include "internal/host/runner.h"
#include "internal/net/reach.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace firewall {
namespace {

namespace bj = boost::json;

// A table of thousands of peers takes nft a few seconds on a slow board.
constexpr host::Limit kInstallLimit{20000};

// The JSON goes in on standard input, which "-f -" reads, so no temporary file is needed. nft
// applies such input as one transaction: on an error the table before it stays.
lib::Result<void> RunNft(const std::string& json) {
  host::RunResult r = host::RunArgvCombined({"nft", "-j", "-f", "-"}, json, kInstallLimit);
  if (r.ok()) return {};
  std::string said(lib::text::TrimSpace(r.output));
  // What nft printed says what it refused; the runner's own error is used only when nft said
  // nothing.
  return lib::Fail("nft: " + (said.empty() ? r.error : said));
}

std::string Joined(const std::vector<std::string>& items) { return net::JoinList(items); }

// IPv6 through the board as the record asks: its client network, the way
// out and whether the peers are masqueraded on it.
Through6 Through6Of(const config::Config& c) {
  // Uplink6 gives a text even when there is no way out, so the optional is always filled. An empty
  // one then means no IPv6 masquerade, not IPv4's uplink. Any setting but "off" leaves the
  // masquerade on.
  return {c.NetworkCIDR6, Uplink6(c.WgInterface), c.Masquerade6 != "off"};
}

std::string Installed(const Ruleset& r, const std::string& network6) {
  return fmt::format("firewall: table inet tarnvel installed: {} peer{}{}{}", r.enforced, r.enforced == 1 ? "" : "s",
                     r.nat ? ", NAT out of " + Joined(r.natOut) : "",
                     r.refusesInbound6 ? ", new connections from outside to " + net::NetworkOf(network6) + " refused" : "");
}

// The table installed as the record asks, or removed when it needs none.
lib::Result<void> InstallTable(const config::Config& c, const std::string& uplink) {
  auto ruleset = BuildRuleset(c, uplink, net::HomeNetworksOf(c, DetectHomeNetworks(c)), Through6Of(c));
  if (!ruleset) return lib::Fail(ruleset.error());
  if (ruleset->json.empty()) {
    // Asked first, so nft is run and the removal logged only when there is a table to remove.
    if (TableExists()) {
      if (auto ok = RunNft(RemovalJson()); !ok) return ok;
      lib::log::Print("firewall: table inet tarnvel removed: no peer's reach needs a rule");
    }
    return {};
  }
  if (auto ok = RunNft(ruleset->json); !ok) return ok;
  lib::log::Print(Installed(*ruleset, c.NetworkCIDR6));
  return {};
}

// IPv6 forwarding on for a record with an IPv6 client network.
lib::Result<void> ForwardIPv6(const config::Config& c) {
  if (c.NetworkCIDR6.empty()) return {};
  // All interfaces are passed, not just the current uplink, because the global switch makes each
  // of them a router.
  std::vector<std::string> uplinks = Interfaces6(std::string(kSwitchRoot6), c.WgInterface);
  auto done = TurnOnForwarding6(uplinks, std::string(kSwitchRoot6), Forwarding6MarkPath());
  if (!done) return lib::Fail(done.error());
  if (!done->acceptRA.empty()) {
    lib::log::Print("firewall: router advertisements kept while forwarding (accept_ra 2) on " + Joined(done->acceptRA));
  }
  if (done->forwarding) lib::log::Print("firewall: IPv6 forwarding turned on");
  return {};
}

// Whether p, on device, is a home network of its family's uplink: IPv4 but
// link-local; IPv6 but link-local, multicast, loopback and unspecified, and
// a /128 (the board's own address, no network).
bool IsHomeNetwork(const net::IPPrefix& p, const std::string& device, const std::string& uplink) {
  // The empty uplink is tested on its own, since a network without a device name would otherwise
  // match it.
  if (uplink.empty() || device != uplink) return false;
  if (p.len == 4) return !net::Covers(*net::ParseIPPrefix("169.254.0.0/16"), p);
  if (p.bits >= 128) return false;
  // Overlap, not Covers, so a wider prefix that contains one of these is refused as well. ::/127
  // holds just :: and ::1.
  for (const char* other : {"fe80::/10", "ff00::/8", "::/127"}) {
    if (net::Overlap(*net::ParseIPPrefix(other), p)) return false;
  }
  return true;
}

}  // namespace

// A default route through the tunnel itself is no way out, so it is reported as none; nothing is
// then masqueraded back into the tunnel.
std::string Uplink(const std::string& tunnel) {
  std::string device = host::GetDefaultDevice();
  return device == tunnel ? std::string() : device;
}

std::string Uplink6(const std::string& tunnel) {
  std::string device = host::GetDefaultDevice6();
  return device == tunnel ? std::string() : device;
}

std::vector<std::string> HomeNetworksOn(const std::vector<net::HostNetwork>& own, const std::string& uplink,
                                        const std::string& uplink6) {
  std::vector<std::string> out;
  for (const net::HostNetwork& n : own) {
    auto p = net::ParseIPPrefix(n.prefix);
    if (!p || !IsHomeNetwork(*p, n.device, p->len == 4 ? uplink : uplink6)) continue;
    std::string network = net::PrefixText(net::NetworkPart(*p));
    if (std::find(out.begin(), out.end(), network) == out.end()) out.push_back(std::move(network));
  }
  // IPv4's first, as the profile lists them.
  std::stable_partition(out.begin(), out.end(), [](const std::string& n) { return n.find(':') == std::string::npos; });
  return out;
}

std::vector<std::string> DetectHomeNetworks(const config::Config& c) {
  std::string uplink = Uplink(c.WgInterface);
  // Without an IPv6 client network the IPv6 uplink stays empty, and IsHomeNetwork then turns down
  // every IPv6 network.
  std::string uplink6 = c.NetworkCIDR6.empty() ? std::string() : Uplink6(c.WgInterface);
  if (uplink.empty() && uplink6.empty()) return {};
  return HomeNetworksOn(host::GetHostNetworks(c.WgInterface).own, uplink, uplink6);
}

lib::Result<void> Apply(config::Config c, const std::string& tunnel) {
  // c is a copy, so putting the given tunnel name in it leaves the caller's record alone.
  c.WgInterface = tunnel;
  std::string uplink = Uplink(c.WgInterface);
  // The rules go in before any switch is turned on, so a table that fails to install does not
  // leave newly opened forwarding without them.
  if (auto ok = InstallTable(c, uplink); !ok) {
    lib::log::Print("firewall: table inet tarnvel not installed, forwarding left as it is: " + ok.error().reason);
    return ok;
  }
  std::vector<std::string> ifaces{c.WgInterface};
  // IPv4 checks the switch of the interface a packet comes in on: the tunnel for what peers send,
  // the uplink for the answers.
  if (!uplink.empty()) ifaces.push_back(uplink);
  auto changed = TurnOnForwarding(ifaces, std::string(kSwitchRoot), ForwardingMarkPath());
  if (!changed) {
    lib::log::Print("firewall: " + changed.error().reason);
    return lib::Fail(changed.error());
  }
  if (!changed->empty()) lib::log::Print("firewall: forwarding turned on for " + Joined(*changed));
  if (auto v6 = ForwardIPv6(c); !v6) {
    lib::log::Print("firewall: " + v6.error().reason);
    return v6;
  }
  return {};
}

void Remove() {
  if (TableExists()) {
    if (auto ok = RunNft(RemovalJson()); !ok) {
      // Only logged: the switches below are put back all the same.
      lib::log::Print("firewall: table inet tarnvel not removed: " + ok.error().reason);
    } else {
      lib::log::Print("firewall: table inet tarnvel removed");
    }
  }
  // Runs even when no table was found, because a mark can be left without one.
  std::vector<std::string> back = PutBackForwarding(std::string(kSwitchRoot), ForwardingMarkPath());
  if (!back.empty()) lib::log::Print("firewall: forwarding turned off again for " + Joined(back));
  Forwarding6 back6 = PutBackForwarding6(std::string(kSwitchRoot6), Forwarding6MarkPath());
  if (back6.forwarding) lib::log::Print("firewall: IPv6 forwarding turned off again");
  if (!back6.acceptRA.empty()) lib::log::Print("firewall: accept_ra put back to 1 on " + Joined(back6.acceptRA));
}

lib::Result<std::map<std::string, PeerCounters>> ReadPeerCounters() {
  // No table means no peers to count, which is an empty result and not an error.
  if (!TableExists()) return std::map<std::string, PeerCounters>{};
  host::RunResult r = host::RunArgvStdOut({"nft", "-j", "list", "counters", "table", "inet", "tarnvel"});
  if (!r.ok()) return lib::Fail("nft: " + r.error);
  return ParsePeerCounters(r.output);
}

bool TableExists() {
  host::RunResult r = host::RunArgvStdOut({"nft", "-j", "list", "tables"});
  // False also stands for a listing that failed or could not be read, so callers treat "cannot
  // tell" like "no table".
  if (!r.ok()) return false;
  boost::system::error_code ec;
  bj::value v = bj::parse(r.output, ec);
  if (ec || !v.is_object() || !v.as_object().contains("nftables") || !v.at("nftables").is_array()) return false;
  for (const bj::value& item : v.at("nftables").as_array()) {
    const bj::object* o = item.if_object();
    const bj::value* t = o != nullptr ? o->if_contains("table") : nullptr;
    if (t == nullptr || !t->is_object()) continue;
    const bj::object& table = t->as_object();
    auto text = [&](const char* k) {
      const bj::value* x = table.if_contains(k);
      return x != nullptr && x->is_string() ? std::string_view(x->as_string()) : std::string_view();
    };
    // Both must match, since nft allows a table of the same name in another family.
    if (text("family") == kFamily && text("name") == kTable) return true;
  }
  return false;
}

}  // namespace firewall
