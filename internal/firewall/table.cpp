#include "internal/firewall/table.h"

#include <boost/json.hpp>
#include <fmt/format.h>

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

lib::Result<void> RunNft(const std::string& json) {
  host::RunResult r = host::RunArgvCombined({"nft", "-j", "-f", "-"}, json, kInstallLimit);
  if (r.ok()) return {};
  std::string said(lib::text::TrimSpace(r.output));
  return lib::Fail("nft: " + (said.empty() ? r.error : said));
}

std::string Joined(const std::vector<std::string>& items) { return net::JoinList(items); }

// The table installed as the record asks, or removed when it needs none.
lib::Result<void> InstallTable(const config::Config& c, const std::string& uplink) {
  auto ruleset = BuildRuleset(c, uplink, net::HomeNetworksOf(c, DetectHomeNetworks(c.WgInterface)));
  if (!ruleset) return lib::Fail(ruleset.error());
  if (ruleset->json.empty()) {
    if (TableExists()) {
      if (auto ok = RunNft(RemovalJson()); !ok) return ok;
      lib::log::Print("firewall: table inet tarnvel removed: no peer's reach needs a rule");
    }
    return {};
  }
  if (auto ok = RunNft(ruleset->json); !ok) return ok;
  lib::log::Printf("firewall: table inet tarnvel installed: {} peer{}{}", ruleset->enforced,
                   ruleset->enforced == 1 ? "" : "s", ruleset->nat ? ", NAT out of " + uplink : "");
  return {};
}

}  // namespace

std::string Uplink(const std::string& tunnel) {
  std::string device = host::GetDefaultDevice();
  return device == tunnel ? std::string() : device;
}

std::vector<std::string> DetectHomeNetworks(const std::string& tunnel) {
  std::string uplink = Uplink(tunnel);
  std::vector<std::string> out;
  if (uplink.empty()) return out;
  auto linkLocal = *net::ParseIPPrefix("169.254.0.0/16");
  for (const net::HostNetwork& n : host::GetHostNetworks(tunnel).own) {
    auto p = net::ParseIPPrefix(n.prefix);
    if (n.device != uplink || !p || p->len != 4 || net::Covers(linkLocal, *p)) continue;
    out.push_back(n.prefix);
  }
  return out;
}

lib::Result<void> Apply(config::Config c, const std::string& tunnel) {
  c.WgInterface = tunnel;
  std::string uplink = Uplink(c.WgInterface);
  if (auto ok = InstallTable(c, uplink); !ok) {
    lib::log::Print("firewall: table inet tarnvel not installed, forwarding left as it is: " + ok.error().reason);
    return ok;
  }
  std::vector<std::string> ifaces{c.WgInterface};
  if (!uplink.empty()) ifaces.push_back(uplink);
  auto changed = TurnOnForwarding(ifaces, std::string(kSwitchRoot), ForwardingMarkPath());
  if (!changed) {
    lib::log::Print("firewall: " + changed.error().reason);
    return lib::Fail(changed.error());
  }
  if (!changed->empty()) lib::log::Print("firewall: forwarding turned on for " + Joined(*changed));
  return {};
}

void Remove() {
  if (TableExists()) {
    if (auto ok = RunNft(RemovalJson()); !ok) {
      lib::log::Print("firewall: table inet tarnvel not removed: " + ok.error().reason);
    } else {
      lib::log::Print("firewall: table inet tarnvel removed");
    }
  }
  std::vector<std::string> back = PutBackForwarding(std::string(kSwitchRoot), ForwardingMarkPath());
  if (!back.empty()) lib::log::Print("firewall: forwarding turned off again for " + Joined(back));
}

lib::Result<std::map<std::string, PeerCounters>> ReadPeerCounters() {
  if (!TableExists()) return std::map<std::string, PeerCounters>{};
  host::RunResult r = host::RunArgvStdOut({"nft", "-j", "list", "counters", "table", "inet", "tarnvel"});
  if (!r.ok()) return lib::Fail("nft: " + r.error);
  return ParsePeerCounters(r.output);
}

bool TableExists() {
  host::RunResult r = host::RunArgvStdOut({"nft", "-j", "list", "tables"});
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
    if (text("family") == kFamily && text("name") == kTable) return true;
  }
  return false;
}

}  // namespace firewall
