// What /metrics reports, gathered once per scrape and written in the text
// exposition format: each peer's kept traffic totals, the seconds since its
// latest handshake, whether it is online and enabled (labelled by its
// identifier, with its name and address); the tunnel's interface: up, its
// listen port and its peers; the process: resident memory, start time and
// build. A scrape costs one reading of the devices and the record every page
// shares: it decodes no file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/device/status.h"
#include "lib/time/time.h"

namespace handlers {

struct PeerMetrics {
  std::string id, name, address;
  int64_t received = 0, sent = 0;       // bytes from and to the peer, all time
  std::optional<int64_t> handshakeAgo;  // seconds; none before a first handshake
  bool online = false, enabled = false;
  // For a peer with a quota: its bytes, its use in the period, and whether
  // that use holds it off the device.
  std::optional<int64_t> quotaBytes, quotaUsed;
  bool overQuota = false;
  // A per-peer figure of another owner is one more field here and one more
  // row of the peer families in metrics_view.cpp.
};

struct InterfaceMetrics {
  std::string name;
  bool up = false;
  int64_t listenPort = 0;  // the device's while up, the stored one while down
  int64_t peers = 0;       // on the device
};

struct ProcessMetrics {
  std::optional<int64_t> residentBytes, startTime;  // none when /proc cannot tell
  std::string version, build;
};

struct MetricsFacts {
  std::vector<PeerMetrics> peers;
  InterfaceMetrics iface;
  ProcessMetrics process;
};

// The facts of the stored record c, of devices read once and of the kept
// traffic at now.
MetricsFacts MetricsOf(const config::Config& c, const device::WgDevices& devices, const lib::Time& now);
// The same with the devices read now: the scrape's one reading.
MetricsFacts GatherMetrics(const config::Config& c);

// The exposition text of the facts.
std::string MetricsText(const MetricsFacts& f);

}  // namespace handlers
