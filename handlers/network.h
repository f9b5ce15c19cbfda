// The dashboard's steps, apart so each can be timed on its own: the host
// probes, the live peer status, the page data they make with the kept
// traffic of the page's peers
// (one page of devices), and the start action.
#pragma once
#include <functional>
#include <map>
#include <span>
#include <string>

#include "access/session.h"
#include "config/config.h"
#include "handlers/device_list.h"
#include "handlers/render.h"
#include "internal/device/status.h"
#include "internal/traffic/store.h"

namespace handlers {

struct NetworkProbes {
  std::string HostIP;
  std::string PublicIP;
  std::string PublicIP6;      // what the lookup saw over IPv6; empty for nothing
  bool Forwarding = false;
  bool WgState = false;
  std::string NotReady;       // why no tunnel can run yet; empty when it can
  bool RestartNeeded = false; // the running tunnel lags the saved settings
  std::string Foreign;        // why the running interface is left alone: not this console's
};

// Local address, public address (remembered, bounded wait), forwarding, and
// whether the tunnel runs, asked in that order; then whether the stored
// settings can run a tunnel, whether the running one is this console's and
// whether it needs a restart;
// the tunnel's state from the WireGuard devices already read.
NetworkProbes ProbeNetwork(const config::Config& c, const device::WgDevices& devices);

// One peer's live status as the pages show it (see the "handshake" template).
lib::tmpl::Value CPeerData(const device::CPeer& p);

// One peer's kept traffic as the dashboard shows it: the last 30 days'
// total ("Month") and its two directions ("MonthTitle"), as text.
lib::tmpl::Value PeerUsageData(const traffic::PeerUsage& u);

// The kept traffic of the peers a page shows, by peer ID.
using PageUsage =
    std::function<std::map<std::string, traffic::PeerUsage>(std::span<const config::WgPeer* const> peers)>;

// The page data of the dashboard: "Auth", "Config" (the network and the
// server, no peer), the probes, and the page of devices that q picks:
// "Peers" (each with its "Status" from cache, a public key not there reading
// as no traffic, no handshake, and its "Usage" that usage gives for the
// page's peers, none without it),
// "Query" (the search, filter and order as asked) and "Pager" (the page, the
// count of pages, the range shown, the totals, the links before and after).
PageData NetworkData(const gate::Auth& auth, const config::Config& c, const NetworkProbes& probes,
                     const std::map<std::string, device::CPeer>& cache,
                     const PageUsage& usage = {},
                     const DeviceQuery& q = {}, const lib::Time& now = lib::Time::Now());

}  // namespace handlers
