// The dashboard: the client network, the server's addresses, the gateway's
// public name and address, the tunnel's state with its start and stop
// actions, forwarding, and every device with its live traffic and handshake.
#include "handlers/network.h"

#include "access/session.h"
#include "handlers/display/template_formats.h"
#include "handlers/handlers.h"
#include "internal/device/status.h"
#include "internal/host/probes.h"
#include "internal/host/public_address.h"
#include "internal/traffic/store.h"
#include "internal/tunnel/owner.h"
#include "lib/http/message.h"

namespace handlers {

namespace tmpl = lib::tmpl;

namespace {

// The live peers by public key; a key that is not there reads as the empty
// status (no traffic, no handshake).
tmpl::Value WgCacheData(const std::map<std::string, device::CPeer>& cache) {
  tmpl::Map m;
  for (const auto& [key, peer] : cache) m.Set(key, CPeerData(peer));
  m.zero = CPeerData(device::CPeer{});
  return m;
}

// The peers' kept traffic by peer ID; a peer without any reads as none.
tmpl::Value UsageData(const std::map<std::string, traffic::PeerUsage>& usage) {
  tmpl::Map m;
  for (const auto& [id, u] : usage) m.Set(id, PeerUsageData(u));
  m.zero = PeerUsageData(traffic::PeerUsage{});
  return m;
}

// The devices are read once for the tunnel's state, its peers and their
// kept traffic.
void NetworkPage(ResponseWriter& w, const utils::Auth& auth, const config::Config& c) {
  traffic::TrafficClock::time_point readAt = traffic::TrafficClock::now();
  device::WgDevices devices = device::ReadWgDevices();
  NetworkProbes probes = ProbeNetwork(c, devices);
  lib::Time now = lib::Time::Now();
  auto cache = device::GetWGCache(devices, now);
  traffic::TrafficFold(c.WgPeers, devices, c.WgInterface, readAt);
  renderTemplate(w, "network", NetworkData(auth, c, probes, cache, traffic::TrafficUsage(now)));
}

}  // namespace

tmpl::Value CPeerData(const device::CPeer& p) {
  return tmpl::Record{
      {"PublicKey", p.PublicKey},
      {"LastHandshakeTime", p.LastHandshakeTime},
      {"LastHandshakeAgo", p.LastHandshakeAgo},
      {"ReceiveBytes", p.ReceiveBytes},
      {"TransmitBytes", p.TransmitBytes},
      {"Online", p.Online},
  };
}

tmpl::Value PeerUsageData(const traffic::PeerUsage& u) {
  int64_t month = u.rx30 > INT64_MAX - u.tx30 ? INT64_MAX : u.rx30 + u.tx30;
  // Formatted once here: the dashboard shows each twice (table and blocks).
  return tmpl::Record{
      {"Month", display::ByteCountBinary(month)},
      {"MonthTitle", "Last 30 days: received " + display::ByteCountBinary(u.rx30) + ", sent " +
                         display::ByteCountBinary(u.tx30)},
  };
}

NetworkProbes ProbeNetwork(const config::Config& c, const device::WgDevices& devices) {
  NetworkProbes p;
  p.HostIP = host::GetDefaultIP();
  p.PublicIP = host::GetPublicIPRemembered();
  p.Forwarding = host::IsIpForwardingEnabled();
  p.WgState = device::IsWgRunning(devices, c.WgInterface);
  p.NotReady = tunnel::TunnelNotReady(c);
  if (p.WgState && !tunnel::TunnelOwns(c.WgInterface)) p.Foreign = tunnel::TunnelForeignReason(c.WgInterface);
  // The console's tunnel still running under the name stored before: running,
  // and a restart moves it to the new name.
  std::string owned = tunnel::TunnelOwnedInterface();
  if (p.Foreign.empty() && !owned.empty() && device::IsWgRunning(devices, owned)) p.WgState = true;
  p.RestartNeeded = p.WgState && p.Foreign.empty() && tunnel::TunnelRestartNeeded(c);
  return p;
}

PageData NetworkData(const utils::Auth& auth, const config::Config& c, const NetworkProbes& probes,
                     const std::map<std::string, device::CPeer>& cache,
                     const std::map<std::string, traffic::PeerUsage>& usage) {
  PageData data{{"Auth", AuthData(auth)}, {"Config", ConfigData(c)}};
  data.Set("HostIP", probes.HostIP);
  data.Set("PublicIP", probes.PublicIP);
  data.Set("Forwarding", probes.Forwarding);
  data.Set("WgState", probes.WgState);
  data.Set("NotReady", probes.NotReady);
  data.Set("RestartNeeded", probes.RestartNeeded);
  data.Set("Foreign", probes.Foreign);
  data.Set("WgCache", WgCacheData(cache));
  data.Set("Usage", UsageData(usage));
  return data;
}

void Network(ResponseWriter& w, Request& r) {
  utils::Auth auth = utils::GetAuth(r);
  auto c = config::GetConfig();
  if (!c) return lib::http::ServerError(w, c.error());
  if (r.method == "GET") return NetworkPage(w, auth, *c);
  if (r.method != "POST") return w.WriteHeader(200);
  std::string action = r.PostFormValue("action");
  if (action == "stop") tunnel::TunnelStop();
  // Start programs the interface, the server and every peer once. The start
  // once ran every step a second time after the first round; nothing needs
  // that: the key, DNS and peers already go on after PostUp, and each step
  // tolerates a running interface, so a second round only repeated commands.
  if (action == "start") tunnel::TunnelStart();
  if (action == "restart") tunnel::TunnelRestart();
  lib::http::Redirect(w, r, "/network", 303);
}

}  // namespace handlers
