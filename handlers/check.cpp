// The self-check page: each line pass, warn or fail, with its reason and fix,
// decided from what the kernel and the host's tools say now. The probes run
// side by side, each bounded, so the page waits about as long as the slowest
// (while a peer has a recent handshake, its counters are read twice, a
// second apart). Read-only, but for the one fix the console applies itself:
// forwarding on the tunnel's and the uplink's own switches (and IPv6's, with
// router advertisements kept), posted behind the page guards and recorded in
// the firewall's forwarding marks.
#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "access/session.h"
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/device/status.h"
#include "internal/firewall/forwarding.h"
#include "internal/firewall/table.h"
#include "internal/host/probes.h"
#include "internal/host/public_address.h"
#include "internal/host/self_check.h"
#include "internal/host/self_check_facts.h"
#include "internal/net/address_pool.h"
#include "internal/net/reach.h"
#include "internal/shaping/carried.h"
#include "internal/tunnel/in_force.h"
#include "lib/http/message.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace handlers {

namespace tmpl = lib::tmpl;

namespace {

// How far apart the two reads of the peers' counters are.
constexpr std::chrono::milliseconds kTrafficWindow{1000};

// The device's counters twice (a second apart while a peer is online), and
// the console's table's per-peer counters, read meanwhile.
std::vector<host::PeerTraffic> ReadPeerTraffic(const config::Config& c) {
  auto counters = host::Beside([] { return firewall::ReadPeerCounters(); });
  auto first = device::GetWGCache(device::ReadWgDevices(), lib::Time::Now());
  bool online = std::any_of(first.begin(), first.end(), [](const auto& p) { return p.second.Online; });
  // Without a recent handshake there is no traffic to watch, only totals.
  if (online) std::this_thread::sleep_for(kTrafficWindow);
  auto second = device::GetWGCache(device::ReadWgDevices(), lib::Time::Now());
  // None without the console's table, or when nft cannot be asked.
  static const std::map<std::string, firewall::PeerCounters> kNoCounters;
  auto table = counters.get();
  const auto& byPeer = table ? *table : kNoCounters;
  std::vector<host::PeerTraffic> out;
  for (const config::WgPeer& p : c.WgPeers) {
    auto a = first.find(p.PublicKey), b = second.find(p.PublicKey);
    if (p.PublicKey.empty() || a == first.end() || b == second.end()) continue;
    host::PeerTraffic t{p.Name, b->second.Online, a->second.ReceiveBytes, a->second.TransmitBytes,
                        b->second.ReceiveBytes, b->second.TransmitBytes, std::nullopt};
    if (auto it = byPeer.find(p.ID); it != byPeer.end()) {
      t.outAndBackPackets = std::pair{it->second.outPackets, it->second.backPackets};
    }
    out.push_back(std::move(t));
  }
  return out;
}

host::FilterFacts ReadFilter(const config::Config& c, bool beyond) {
  host::FilterFacts f;
  host::ReadPacketFilter(f.rulesets, f.unread);
  f.clientNetwork = c.NetworkCIDR;
  f.tunnel = c.WgInterface;
  f.port = std::atoi(config::PortInUse(c.WgSelf).c_str());
  f.beyond = beyond;
  return f;
}

host::TunnelFacts ReadTunnel(const config::Config& c) {
  host::TunnelFacts t;
  t.iface = c.WgInterface;
  t.storedPort = config::PortInUse(c.WgSelf);
  t.listenPort = host::DeviceListenPort(c.WgInterface);
  t.device = !t.listenPort.empty();
  t.up = host::IsLinkUp(c.WgInterface);
  int port = std::atoi(t.listenPort.c_str());
  t.bound = port > 0 && host::IsUdpPortBound(port);
  return t;
}

// The peers over their quota that the tunnel's device carries.
host::QuotaFacts ReadQuotas(const config::Config& c) {
  host::QuotaFacts f{c.WgInterface, 0, {}};
  lib::Time now = lib::Time::Now();
  std::map<std::string, int64_t> use = tunnel::QuotaUses(c.WgPeers, now);
  f.limited = use.size();
  if (use.empty()) return f;
  device::WgDevices devices = device::ReadWgDevices();
  device::WgDevices tunnel;
  for (const auto& d : devices) {
    if (d.Name == c.WgInterface) tunnel.push_back(d);
  }
  auto on = device::GetWGCache(tunnel, now);
  for (const config::WgPeer& p : c.WgPeers) {
    auto it = use.find(p.ID);
    if (it == use.end() || !on.contains(p.PublicKey)) continue;
    if (tunnel::StandingOf(p, now, it->second).overQuota) f.carried.push_back(p.Name);
  }
  return f;
}

// The name resolved while the public address is looked up.
host::PublicNameFacts ReadPublicName(const config::Config& c) {
  host::PublicNameFacts f;
  f.name = c.WgSelf.FQDN;
  std::string name = f.name;
  if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  bool literal = name.empty() || net::IsIPAddress(name);
  auto resolved = host::Beside([&name, literal]() -> lib::Result<std::vector<std::string>> {
    if (literal) return std::vector<std::string>{};
    return host::ResolveName(name);
  });
  f.publicIP = host::GetPublicIPRemembered();
  f.publicIP6 = host::GetPublicAddressesRemembered().v6;
  f.stable6 = host::StableIPv6Addresses(host::GetDefaultDevice6());
  if (auto r = resolved.get()) f.resolved = *r;
  else f.resolveError = r.error().reason;
  return f;
}

host::ForwardingFacts ReadForwarding(const config::Config& c, const std::string& uplink, bool beyond) {
  return {c.WgInterface, uplink, host::IsInterfaceForwarding(c.WgInterface),
          uplink.empty() ? std::nullopt : host::IsInterfaceForwarding(uplink), beyond};
}

// The IPv6 uplinks as the forwarding start keeps them: each with its accept_ra.
host::Forwarding6Facts ReadForwarding6(const config::Config& c) {
  host::Forwarding6Facts f{c.NetworkCIDR6, host::IsIPv6Forwarding(), {}};
  for (const std::string& u : host::GetDefaultDevices6()) {
    if (u != c.WgInterface) f.uplinks.emplace_back(u, host::AcceptRA(u));
  }
  return f;
}

host::MtuFacts ReadMtu(const config::Config& c, const std::string& uplink) {
  return {c.WgInterface, uplink, host::LinkMtu(c.WgInterface), uplink.empty() ? std::nullopt : host::LinkMtu(uplink),
          host::LinkHasIPv6(c.WgInterface) || !c.NetworkCIDR6.empty()};
}

// The DNS servers peers are given, at most this many asked.
constexpr size_t kMostDnsServers = 8;

struct Facts {
  host::TunnelFacts tunnel;
  host::ForwardingFacts forwarding;
  host::Forwarding6Facts forwarding6;
  std::string network6;  // the IPv6 client network; empty for none
  bool masquerade6 = true;
  host::FilterFacts filter;
  host::PublicNameFacts name;
  host::MtuFacts mtu;
  std::vector<host::DnsAnswer> dns;
  host::ClockFacts clock;
  std::vector<host::PeerTraffic> peers;
  std::string lan;
  host::QuotaFacts quotas;
  shaping::CarriedFacts limits;  // speed limits
};

Facts ReadFacts(const config::Config& c) {
  bool beyond = host::SomePeerReachesBeyond(c);
  auto peers = host::Beside([&c] { return ReadPeerTraffic(c); });
  auto filter = host::Beside([&c, beyond] { return ReadFilter(c, beyond); });
  auto name = host::Beside([&c] { return ReadPublicName(c); });
  auto clock = host::Beside([] { return host::ReadClock(); });
  std::vector<std::future<host::DnsAnswer>> dns;
  for (std::string_view server : lib::text::ListItems(c.WgSelf.DNS)) {
    if (dns.size() == kMostDnsServers) break;
    dns.push_back(host::Beside([s = std::string(server)] { return host::AskDnsServer(s); }));
  }
  Facts f;
  f.tunnel = ReadTunnel(c);
  std::string uplink = firewall::Uplink(c.WgInterface);
  f.lan = host::GetDefaultIP();
  f.forwarding = ReadForwarding(c, uplink, beyond);
  f.network6 = net::NetworkOf(c.NetworkCIDR6);
  f.masquerade6 = c.Masquerade6 != "off";
  if (!f.network6.empty()) f.forwarding6 = ReadForwarding6(c);
  f.mtu = ReadMtu(c, uplink);
  for (auto& d : dns) f.dns.push_back(d.get());
  f.clock = clock.get();
  f.name = name.get();
  f.filter = filter.get();
  f.peers = peers.get();
  f.quotas = ReadQuotas(c);
  // speed limits: only on a running tunnel, whose queues the console made
  if (f.tunnel.device) f.limits = shaping::ReadCarried(tunnel::InForce(c, lib::Time::Now()), c.WgInterface);
  return f;
}

std::vector<host::CheckLine> Decide(const Facts& f) {
  std::vector<host::CheckLine> lines{host::CheckTunnel(f.tunnel), host::CheckForwarding(f.forwarding),
                                     host::CheckNat(f.filter)};
  auto add = [&lines](std::vector<host::CheckLine> more) {
    for (host::CheckLine& l : more) lines.push_back(std::move(l));
  };
  if (!f.network6.empty()) {
    lines.push_back(host::CheckForwarding6(f.forwarding6));
    lines.push_back(host::CheckNat6(f.filter, f.network6, f.masquerade6));
  }
  add(host::CheckDrops(f.filter));
  lines.push_back(host::CheckPublicName(f.name));
  if (auto six = host::CheckPublicName6(f.name)) lines.push_back(std::move(*six));
  lines.push_back(host::CheckMtu(f.mtu));
  add(host::CheckDns(f.dns));
  lines.push_back(host::CheckClock(f.clock));
  add(host::CheckPeerTraffic(f.peers));
  if (auto quotas = host::CheckQuotas(f.quotas)) lines.push_back(std::move(*quotas));
  if (auto limits = shaping::CheckCarried(f.limits)) lines.push_back(std::move(*limits));
  return lines;
}

tmpl::Value LineData(const host::CheckLine& l) {
  return tmpl::Record{{"ID", l.id},         {"Verdict", host::VerdictName(l.verdict)},
                      {"Title", l.title},   {"Reason", l.reason},
                      {"Fix", l.fix},       {"Action", l.action}};
}

void CheckPage(ResponseWriter& w, const gate::Auth& auth, const config::Config& c) {
  Facts facts = ReadFacts(c);
  tmpl::List lines;
  int64_t fails = 0, warns = 0;
  for (const host::CheckLine& l : Decide(facts)) {
    fails += l.verdict == host::Verdict::Fail;
    warns += l.verdict == host::Verdict::Warn;
    lines.push_back(LineData(l));
  }
  PageData data{{"Auth", AuthData(auth)}};
  data.Set("Lines", std::move(lines));
  data.Set("Fails", fails);
  data.Set("Warns", warns);
  data.Set("PortForward", host::PortForwardNote(config::PortInUse(c.WgSelf), facts.lan));
  data.Set("Pinhole", host::PinholeNote(config::PortInUse(c.WgSelf), facts.name.stable6));
  renderTemplate(w, "check", std::move(data));
}

// The forwarding fix: the switches the forwarding line finds off, turned on
// through the firewall's mark, so that the tunnel's stop puts them back.
void TurnOnForwarding(const config::Config& c) {
  bool beyond = host::SomePeerReachesBeyond(c);
  host::ForwardingFacts f = ReadForwarding(c, firewall::Uplink(c.WgInterface), beyond);
  std::vector<std::string> off;
  if (f.tunnelOn == false) off.push_back(f.tunnel);
  if (beyond && f.uplinkOn == false) off.push_back(f.uplink);
  if (off.empty()) return;
  auto done = firewall::TurnOnForwarding(off, std::string(firewall::kSwitchRoot), firewall::ForwardingMarkPath());
  if (!done) return lib::log::Print("self-check: could not turn forwarding on: " + done.error().reason);
  lib::log::Print("self-check: forwarding turned on for " + net::JoinList(*done));
}

// The IPv6 forwarding fix: as the tunnel's start turns it on, with router
// advertisements kept on the uplinks first, through the IPv6 mark.
void TurnOnForwarding6(const config::Config& c) {
  std::vector<std::string> uplinks = host::GetDefaultDevices6();
  std::erase(uplinks, c.WgInterface);
  auto done = firewall::TurnOnForwarding6(uplinks, std::string(firewall::kSwitchRoot6), firewall::Forwarding6MarkPath());
  if (!done) return lib::log::Print("self-check: could not turn IPv6 forwarding on: " + done.error().reason);
  if (done->forwarding) lib::log::Print("self-check: IPv6 forwarding turned on");
}

}  // namespace

void Check(ResponseWriter& w, Request& r) {
  gate::Auth auth = gate::GetAuth(r);
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  config::SharedConfig c = *read;
  if (r.method == "GET") return CheckPage(w, auth, *c);
  if (r.method != "POST") return w.WriteHeader(200);
  if (r.PostFormValue("action") == "forwarding") TurnOnForwarding(*c);
  if (r.PostFormValue("action") == "forwarding6" && !c->NetworkCIDR6.empty()) TurnOnForwarding6(*c);
  lib::http::Redirect(w, r, "/check", 303);
}

}  // namespace handlers
