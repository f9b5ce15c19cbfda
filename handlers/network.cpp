// The dashboard: the client network, the server's addresses, the gateway's
// public name and address, the tunnel's state with its start and stop
// actions, forwarding, and the devices a page at a time (searched, filtered
// and ordered by the page's query) with their live traffic and handshake.
#include "handlers/network.h"

#include "access/session.h"
#include "handlers/display/template_formats.h"
#include "handlers/handlers.h"
#include "handlers/quota_view.h"
#include "internal/device/status.h"
#include "internal/host/probes.h"
#include "internal/host/public_address.h"
#include "internal/shaping/plan.h"
#include "internal/shaping/rate_meter.h"
#include "internal/traffic/store.h"
#include "internal/tunnel/expiry.h"
#include "internal/tunnel/in_force.h"
#include "internal/tunnel/owner.h"
#include "lib/http/message.h"

namespace handlers {

namespace tmpl = lib::tmpl;

namespace {

// What the panels show of the configuration: the client networks and the
// server's name, addresses and public key; never a peer, never a key but the public one.
tmpl::Value PanelConfigData(const config::Config& c) {
  const config::WgPeer& s = c.WgSelf;
  return tmpl::Record{
      {"NetworkCIDR", c.NetworkCIDR},
      {"NetworkCIDR6", c.NetworkCIDR6},
      {"WgSelf", tmpl::Record{{"Name", s.Name},
                              {"Address", s.Address},
                              {"AllowedIPs", s.AllowedIPs},
                              {"FQDN", s.FQDN},
                              {"PublicKey", s.PublicKey}}},
  };
}

// A limited peer's limits and its current rates (from this view's reading
// and the one before it); empty text where it has none or none is known yet.
tmpl::Value LimitData(const config::WgPeer& p, const device::CPeer& status) {
  auto limit = shaping::LimitOf(p);
  if (!limit) return tmpl::Record{{"Down", ""}, {"Up", ""}, {"DownNow", ""}, {"UpNow", ""}};
  std::optional<shaping::Rates> now;
  if (!status.PublicKey.empty()) {
    now = shaping::DashboardMeter().Read(p.ID, p.PublicKey, status.ReceiveBytes, status.TransmitBytes,
                                         shaping::RateMeter::Clock::now());
  }
  auto text = [](uint32_t kbit) { return kbit == 0 ? std::string() : shaping::RateText(kbit); };
  auto rate = [&](uint32_t kbit, uint64_t bits) {
    return kbit == 0 || !now ? std::string() : shaping::RateText(static_cast<uint32_t>(std::min<uint64_t>(bits / 1000, UINT32_MAX)));
  };
  return tmpl::Record{{"Down", text(limit->downKbit)},
                      {"Up", text(limit->upKbit)},
                      {"DownNow", rate(limit->downKbit, now ? now->downBits : 0)},
                      {"UpNow", rate(limit->upKbit, now ? now->upBits : 0)}};
}

// One device row: what the table and the blocks show of a peer, its live
// status and its kept traffic. The private and preshared keys stay out.
// quotaUse: the peer's use in its quota's period, as last folded.
tmpl::Value DeviceRowData(const config::WgPeer& p, const device::CPeer& status,
                          const traffic::PeerUsage& usage, int64_t quotaUse, const lib::Time& now) {
  bool over = tunnel::StandingOf(p, now, quotaUse).overQuota;
  tmpl::Value quota = QuotaData(p, quotaUse, over, now).value_or(tmpl::Value(false));
  return tmpl::Record{
      {"ID", p.ID},
      {"Name", p.Name},
      {"Enabled", p.Enabled},
      {"PublicKey", p.PublicKey},
      {"Address", p.Address},
      {"Expires", p.Expires},
      {"Expired", !p.Expires.empty() && tunnel::IsExpired(p, now)},
      {"Status", CPeerData(status)},
      {"Usage", PeerUsageData(usage)},
      // The data quota: its use, and over quota as the device follows it.
      {"OverQuota", over},
      {"Quota", std::move(quota)},
      // speed limits
      {"Limit", LimitData(p, status)},
  };
}

// The choices of a select, the one asked marked.
tmpl::List Options(std::initializer_list<std::pair<std::string, std::string>> choices, const std::string& asked) {
  tmpl::List out;
  for (const auto& [value, label] : choices) {
    out.push_back(tmpl::Record{{"Value", value}, {"Label", label}, {"Selected", value == asked}});
  }
  return out;
}

tmpl::Value QueryData(const DeviceQuery& q) {
  std::string filter = FilterName(q.filter), sort = SortName(q.sort);
  return tmpl::Record{
      {"Search", q.search},
      {"Filters", Options({{"", "All devices"}, {"online", "Online"}, {"offline", "Offline"},
                           {"disabled", "Disabled"}, {"expiring", "Expiring soon"}}, filter)},
      {"Sorts", Options({{"", "Stored order"}, {"name", "Name"}, {"handshake", "Last handshake"},
                         {"traffic", "Traffic"}}, sort)},
  };
}

// The IDs of the peers over their quota, as last folded: for the filter that
// keeps the peers off the device (only it looks at every peer's use).
std::set<std::string> OverQuota(const std::vector<config::WgPeer>& peers, const lib::Time& now) {
  std::map<std::string, int64_t> use = tunnel::QuotaUses(peers, now);
  std::set<std::string> out;
  for (const config::WgPeer& p : peers) {
    auto it = use.find(p.ID);
    if (it != use.end() && tunnel::StandingOf(p, now, it->second).overQuota) out.insert(p.ID);
  }
  return out;
}

template <class T>
const T& Or(const std::map<std::string, T>& m, const std::string& key, const T& none) {
  auto it = m.find(key);
  return it == m.end() ? none : it->second;
}

// The rows of the page shown, and where the page stands among the peers
// the query keeps (the links keep the query).
void SetDevices(PageData& data, const DevicePage& page, const DeviceQuery& q,
                const std::map<std::string, device::CPeer>& cache, const PageUsage& usageOf,
                const lib::Time& now) {
  static const device::CPeer kNoStatus;
  static const traffic::PeerUsage kNoUsage;
  std::map<std::string, traffic::PeerUsage> usage;
  if (usageOf) usage = usageOf(page.peers);
  std::map<std::string, int64_t> quotaUse = traffic::TrafficPeriodUse(page.peers, traffic::DayNumber(now));
  tmpl::List rows;
  rows.reserve(page.peers.size());
  for (const config::WgPeer* p : page.peers) {
    rows.push_back(DeviceRowData(*p, Or(cache, p->PublicKey, kNoStatus), Or(usage, p->ID, kNoUsage),
                                 Or(quotaUse, p->ID, int64_t{0}), now));
  }
  data.Set("Peers", std::move(rows));
  data.Set("Query", QueryData(q));
  int64_t first = page.matching == 0 ? 0 : (page.page - 1) * static_cast<int64_t>(kDevicesPerPage) + 1;
  tmpl::Record pager{
      {"Page", page.page},
      {"Pages", page.pages},
      {"First", first},
      {"Last", first == 0 ? 0 : first + static_cast<int64_t>(page.peers.size()) - 1},
      {"Matching", static_cast<int64_t>(page.matching)},
      {"Total", static_cast<int64_t>(page.total)},
      {"Online", static_cast<int64_t>(page.online)},
      {"Offline", static_cast<int64_t>(page.total - page.online)},
      {"Filtered", !q.search.empty() || q.filter != DeviceFilter::All},
  };
  pager.Set("PrevURL", page.page > 1 ? DeviceQueryURL(q, page.page - 1) : "");
  pager.Set("NextURL", page.page < page.pages ? DeviceQueryURL(q, page.page + 1) : "");
  data.Set("Pager", std::move(pager));
}

// The devices are read once for the tunnel's state, its peers and the kept
// traffic of the page's peers (the fold is the minute's work).
void NetworkPage(ResponseWriter& w, const gate::Auth& auth, const config::Config& c, const DeviceQuery& q) {
  device::WgDevices devices = device::ReadWgDevices();
  NetworkProbes probes = ProbeNetwork(c, devices);
  lib::Time now = lib::Time::Now();
  auto cache = device::GetWGCache(devices, now);
  PageUsage usage = [&](std::span<const config::WgPeer* const> peers) {
    return traffic::TrafficUsageOf(peers, devices, c.WgInterface, now);
  };
  renderTemplate(w, "network", NetworkData(auth, c, probes, cache, usage, q, now));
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
  // Formatted once here: the dashboard shows each twice (table and blocks,
  // one of them hidden by the screen's width), for the page's peers only.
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
  p.PublicIP6 = host::GetPublicAddressesRemembered().v6;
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

PageData NetworkData(const gate::Auth& auth, const config::Config& c, const NetworkProbes& probes,
                     const std::map<std::string, device::CPeer>& cache,
                     const PageUsage& usage, const DeviceQuery& q, const lib::Time& now) {
  PageData data{{"Auth", AuthData(auth)}, {"Config", PanelConfigData(c)}};
  data.Set("HostIP", probes.HostIP);
  data.Set("PublicIP", probes.PublicIP);
  data.Set("PublicIP6", probes.PublicIP6 == probes.PublicIP ? std::string() : probes.PublicIP6);
  data.Set("Forwarding", probes.Forwarding);
  data.Set("WgState", probes.WgState);
  data.Set("NotReady", probes.NotReady);
  data.Set("RestartNeeded", probes.RestartNeeded);
  data.Set("Foreign", probes.Foreign);
  std::set<std::string> over;
  if (q.filter == DeviceFilter::Disabled) over = OverQuota(c.WgPeers, now);
  SetDevices(data, SelectDevices(c.WgPeers, cache, q, now, over), q, cache, usage, now);
  return data;
}

void Network(ResponseWriter& w, Request& r) {
  gate::Auth auth = gate::GetAuth(r);
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  config::SharedConfig c = *read;
  if (r.method == "GET") return NetworkPage(w, auth, *c, ParseDeviceQuery(r));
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
