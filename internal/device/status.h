// Live state of the tunnel, read on demand and never kept: the peers of every
// WireGuard device and whether the interface runs (through the control
// client), the `wg show` text and the routing table.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include <optional>
#include <vector>

#include "config/config.h"
#include "lib/error/error.h"
#include "lib/time/time.h"
#include "lib/wgctrl/wgctrl.h"

namespace device {

// One peer as the device reports it.
struct CPeer {
  std::string PublicKey;        // standard base64, 44 characters
  lib::Time LastHandshakeTime;  // zero when no handshake ever completed
  int64_t LastHandshakeAgo = 0; // nanoseconds, rounded to whole seconds; 0 without handshake
  int64_t ReceiveBytes = 0;
  int64_t TransmitBytes = 0;
  bool Online = false;          // IsOnline: a handshake less than kOnlineWithin ago
  std::string Endpoint{};       // where the peer was last heard from; empty when unknown
};

// A peer whose last handshake is this recent counts as connected: a live
// session renews its handshake every two minutes.
inline constexpr int64_t kOnlineWithin = 180'000'000'000;  // nanoseconds

// The one rule of being online, for the dashboard's dot and filter and the
// peers' sessions alike: a handshake less than kOnlineWithin before now.
bool IsOnline(const lib::Time& lastHandshake, const lib::Time& now);

// The host's WireGuard devices as read once: every one that could be read. A
// device left out is logged with its reason when that reason is new, so a
// page polled every few seconds does not repeat it. A page that needs
// several facts of them reads them once.
using WgDevices = std::vector<lib::wgctrl::Device>;
WgDevices ReadWgDevices();

// Every peer of every WireGuard device that could be read, by public key,
// read afresh on every call (nothing is kept, whatever the name says).
std::map<std::string, CPeer> GetWGCache();
// The same from devices already read, "now" given for the handshake ages.
std::map<std::string, CPeer> GetWGCache(const WgDevices& devices, const lib::Time& now);

// Nanoseconds from then to now rounded to the nearest second, halves away from zero.
int64_t RoundedAgo(const lib::Time& then, const lib::Time& now);

// The most of `wg show` and of the routing table taken: both grow by a few
// hundred bytes a peer, and a device of the largest configuration (some
// 25,000 peers) gives several MiB.
inline constexpr size_t kMaxListing = size_t{16} << 20;

// "wg show <iface>" and "ip route show": the tool's output, or why it failed.
lib::Result<std::string> WgShow(const std::string& iface);
lib::Result<std::string> IpRoute();
// "ip -6 route show", the same way.
lib::Result<std::string> IpRoute6();
// Whether devices already read (kernel or userspace) hold one named iface.
bool IsWgRunning(const WgDevices& devices, const std::string& iface);

}  // namespace device
