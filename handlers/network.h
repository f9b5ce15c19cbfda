// The dashboard's steps, apart so each can be timed on its own: the host
// probes, the live peer status and kept traffic, the page data they make, and
// the start action.
#pragma once
#include <map>
#include <string>

#include "access/session.h"
#include "config/config.h"
#include "handlers/render.h"
#include "internal/device/status.h"
#include "internal/traffic/store.h"

namespace handlers {

struct NetworkProbes {
  std::string HostIP;
  std::string PublicIP;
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

// The page data of the dashboard: "Auth", "Config", the probes, "WgCache" (a
// public key not in the status reads as no traffic, no handshake) and
// "Usage" (the kept traffic by peer ID; a peer without any reads as none).
PageData NetworkData(const utils::Auth& auth, const config::Config& c, const NetworkProbes& probes,
                     const std::map<std::string, device::CPeer>& cache,
                     const std::map<std::string, traffic::PeerUsage>& usage = {});

}  // namespace handlers
