/*
 * Turns the stored configuration and one reading of the WireGuard devices into Prometheus text, in
 * two steps that meet in MetricsFacts. GatherMetrics reads the devices and the clock and hands
 * them to MetricsOf, which joins them with kept traffic and quota use, peer by peer. MetricsText
 * then writes those facts out and looks nothing up itself. A figure that cannot be known stays an
 * empty optional on the way through, and the writers leave its sample out instead of reporting a
 * false 0.
 */
#include "handlers/metrics_view.h"

#include <algorithm>
#include <charconv>
#include <span>

#include "config/settings.h"
#include "internal/traffic/quota.h"
#include "internal/traffic/store.h"
#include "internal/tunnel/in_force.h"
#include "lib/metrics/exposition.h"
#include "lib/procfs/self.h"
#include "lib/text/text.h"

namespace handlers {

namespace {

using lib::metrics::Exposition;

// One per-peer family: its name, type, help and the value of a peer (none:
// that peer has no sample).
struct PeerFamily {
  const char* name;
  const char* type;
  const char* help;
  // A plain function pointer: the lambdas below capture nothing, so they convert to it and the
  // table can be constexpr. The conversion needs the exact return type, hence the spelled-out
  // optional where a body yields a bare number.
  std::optional<int64_t> (*value)(const PeerMetrics&);
};

constexpr PeerFamily kPeerFamilies[] = {
    {"tarnvel_peer_received_bytes_total", "counter", "Bytes received from the peer, kept across restarts.",
     [](const PeerMetrics& p) -> std::optional<int64_t> { return p.received; }},
    {"tarnvel_peer_sent_bytes_total", "counter", "Bytes sent to the peer, kept across restarts.",
     [](const PeerMetrics& p) -> std::optional<int64_t> { return p.sent; }},
    {"tarnvel_peer_latest_handshake_age_seconds", "gauge",
     "Seconds since the peer's latest handshake; absent before its first.",
     [](const PeerMetrics& p) { return p.handshakeAgo; }},
    {"tarnvel_peer_online", "gauge", "1 while the peer's latest handshake is under three minutes old.",
     [](const PeerMetrics& p) -> std::optional<int64_t> { return p.online ? 1 : 0; }},
    {"tarnvel_peer_enabled", "gauge", "1 while the peer is enabled.",
     [](const PeerMetrics& p) -> std::optional<int64_t> { return p.enabled ? 1 : 0; }},
    {"tarnvel_peer_quota_bytes", "gauge", "The peer's data quota in its period; absent without one.",
     [](const PeerMetrics& p) { return p.quotaBytes; }},
    {"tarnvel_peer_quota_used_bytes", "gauge", "Bytes the peer used in its quota's period; absent without a quota.",
     [](const PeerMetrics& p) { return p.quotaUsed; }},
    {"tarnvel_peer_over_quota", "gauge", "1 while the peer's use in its period holds it off the device; absent without a quota.",
     [](const PeerMetrics& p) -> std::optional<int64_t> {
       // Without this test a peer with no quota would report 0, as if it had one and kept within
       // it.
       if (!p.quotaBytes) return std::nullopt;
       return p.overQuota ? 1 : 0;
     }},
};

// Families are the outer loop because the exposition format wants all samples of one family
// together under its header.
void WritePeers(Exposition& out, const std::vector<PeerMetrics>& peers) {
  for (const PeerFamily& f : kPeerFamilies) {
    out.Family(f.name, f.type, f.help);
    for (const PeerMetrics& p : peers) {
      // Tests for presence, not for zero: an offline peer's 0 is still written.
      if (auto v = f.value(p)) out.Sample({{"id", p.id}, {"name", p.name}, {"address", p.address}}, *v);
    }
  }
}

void WriteInterface(Exposition& out, const InterfaceMetrics& i) {
  lib::metrics::Labels labels{{"interface", i.name}};
  out.Family("tarnvel_interface_up", "gauge", "1 while the tunnel's WireGuard interface runs.");
  out.Sample(labels, i.up ? 1 : 0);
  out.Family("tarnvel_interface_listen_port", "gauge",
             "The UDP port the interface listens on; the stored one while it is down.");
  out.Sample(labels, i.listenPort);
  out.Family("tarnvel_interface_peers", "gauge", "Peers on the interface; 0 while it is down.");
  out.Sample(labels, i.peers);
}

void WriteProcess(Exposition& out, const ProcessMetrics& p) {
  // The header sits inside the test too, so an unknown figure leaves no family without samples.
  if (p.residentBytes) {
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample(*p.residentBytes);
  }
  if (p.startTime) {
    out.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    out.Sample(*p.startTime);
  }
  out.Family("tarnvel_build_info", "gauge", "The program's version and build stamp.");
  // The value is a constant 1; the information is in the labels.
  out.Sample({{"version", p.version}, {"build", p.build}}, 1);
}

// The stored listen port as a number; 0 when it is none.
int64_t StoredPort(const config::WgPeer& self) {
  std::string text = config::PortInUse(self);
  int64_t port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit and still succeeds, so the end is
  // compared as well: "51820" gives 51820, while "51820x", "70000" and an empty text give 0.
  return ec == std::errc() && ptr == text.data() + text.size() && port > 0 && port <= 65535 ? port : 0;
}

// The result points into devices and must not outlive it; null when no device has that name.
const lib::wgctrl::Device* Named(const device::WgDevices& devices, const std::string& name) {
  auto it = std::ranges::find(devices, name, &lib::wgctrl::Device::Name);
  return it == devices.end() ? nullptr : &*it;
}

// Traffic and quota use are looked up by the peer's ID, handshakes by its public key, since that
// is how each map is keyed.
std::vector<PeerMetrics> PeersOf(const config::Config& c, const device::WgDevices& devices,
                                 const lib::wgctrl::Device* own, const lib::Time& now) {
  std::vector<const config::WgPeer*> stored;
  for (const config::WgPeer& p : c.WgPeers) stored.push_back(&p);
  auto usage = traffic::TrafficUsageOf(stored, devices, c.WgInterface, now);
  // Handshakes as this tunnel's device reports them, not another's.
  auto live = own ? device::GetWGCache(device::WgDevices{*own}, now) : std::map<std::string, device::CPeer>{};
  auto uses = tunnel::QuotaUses(c.WgPeers, now);
  std::vector<PeerMetrics> out;
  out.reserve(c.WgPeers.size());
  for (const config::WgPeer& p : c.WgPeers) {
    PeerMetrics m;
    m.id = p.ID, m.name = p.Name, m.address = p.Address;
    m.enabled = p.Enabled;
    if (auto quota = traffic::QuotaOf(p)) {
      auto use = uses.find(p.ID);
      m.quotaBytes = quota->size.bytes;
      // A quota with no recorded use counts as 0, so both quota gauges appear together; the next
      // line relies on this value being set.
      m.quotaUsed = use == uses.end() ? 0 : use->second;
      m.overQuota = tunnel::StandingOf(p, now, *m.quotaUsed).overQuota;
    }
    if (auto u = usage.find(p.ID); u != usage.end()) m.received = u->second.rx, m.sent = u->second.tx;
    // A zero time means no handshake yet: the age stays empty and the peer offline.
    if (auto l = live.find(p.PublicKey); l != live.end() && !l->second.LastHandshakeTime.IsZero()) {
      // Nanoseconds to whole seconds, rounded down: 2'999'999'999 gives 2. A negative age is
      // raised to 0.
      m.handshakeAgo = std::max<int64_t>(0, l->second.LastHandshakeAgo / 1'000'000'000);
      m.online = l->second.Online;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

MetricsFacts MetricsOf(const config::Config& c, const device::WgDevices& devices, const lib::Time& now) {
  MetricsFacts f;
  const lib::wgctrl::Device* own = Named(devices, c.WgInterface);
  f.peers = PeersOf(c, devices, own, now);
  f.iface.name = c.WgInterface;
  f.iface.up = own != nullptr;
  // A device that is present but reports port 0 also falls back to the stored port.
  f.iface.listenPort = own && own->ListenPort != 0 ? own->ListenPort : StoredPort(c.WgSelf);
  f.iface.peers = own ? static_cast<int64_t>(own->Peers.size()) : 0;
  if (auto rss = lib::procfs::ResidentBytes()) f.process.residentBytes = *rss;
  if (auto start = lib::procfs::StartTimeSeconds()) f.process.startTime = *start;
  f.process.version = std::string(config::Version);
  f.process.build = std::string(lib::text::TrimSpace(config::Build));
  return f;
}

// The temporary device list lives until MetricsOf returns, and the facts keep copies, not pointers
// into it.
MetricsFacts GatherMetrics(const config::Config& c) {
  return MetricsOf(c, device::ReadWgDevices(), lib::Time::Now());
}

std::string MetricsText(const MetricsFacts& f) {
  Exposition out;
  WritePeers(out, f.peers);
  WriteInterface(out, f.iface);
  WriteProcess(out, f.process);
  return out.Take();
}

}  // namespace handlers
