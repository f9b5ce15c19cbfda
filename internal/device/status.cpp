/*
 * Takes a snapshot of the host's WireGuard devices and answers from it, and fetches the text
 * listings of `wg` and `ip`. ReadWgDevices makes the snapshot; GetWGCache flattens it into one
 * map, with age and online state worked out against the same now, and IsWgRunning searches it by
 * name. Only the reasons last logged are kept between calls.
 */
#include "internal/device/status.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "config/identity.h"
#include "internal/host/command_text.h"
#include "internal/host/runner.h"
#include "lib/log/log.h"
#include "lib/text/base64.h"
#include "lib/wgctrl/wgctrl.h"

namespace device {
namespace {

constexpr int64_t kSecond = 1000000000;

}  // namespace

namespace {

// Logs the reasons of this listing that the last one did not have.
void LogNewReasons(const std::vector<std::string>& skipped) {
  static std::mutex mutex;
  static std::vector<std::string> last;
  // Held over both the comparison and the replacement, as every caller shares last.
  std::lock_guard lock(mutex);
  for (const std::string& why : skipped) {
    if (std::ranges::find(last, why) == last.end()) lib::log::Print("WireGuard device left out: " + why);
  }
  // Replaced, not added to: a reason that is missing from one reading and then returns is logged
  // again.
  last = skipped;
}

}  // namespace

WgDevices ReadWgDevices() {
  lib::wgctrl::Client client = lib::wgctrl::Client::Open();
  lib::wgctrl::Listing listing = client.Devices();
  client.Close();
  LogNewReasons(listing.skipped);
  return std::move(listing.devices);
}

int64_t RoundedAgo(const lib::Time& then, const lib::Time& now) {
  int64_t d = lib::SubNanos(now, then);
  // Division cuts towards zero: -1.5 s gives whole -1 s and rest -0.5 s, which rounds to -2 s.
  int64_t whole = d / kSecond * kSecond;
  int64_t rest = d - whole;  // same sign as d
  if (rest >= kSecond / 2) return whole + kSecond;
  if (rest <= -kSecond / 2) return whole - kSecond;
  return whole;
}

bool IsOnline(const lib::Time& lastHandshake, const lib::Time& now) {
  // Exactly kOnlineWithin ago is already offline; a handshake later than now gives a negative
  // difference and counts as online.
  return !lastHandshake.IsZero() && lib::SubNanos(now, lastHandshake) < kOnlineWithin;
}

std::map<std::string, CPeer> GetWGCache() { return GetWGCache(ReadWgDevices(), lib::Time::Now()); }

std::map<std::string, CPeer> GetWGCache(const WgDevices& devices, const lib::Time& now) {
  std::map<std::string, CPeer> peers;
  for (const lib::wgctrl::Device& dev : devices) {
    for (const lib::wgctrl::Peer& p : dev.Peers) {
      CPeer c;
      c.PublicKey = lib::text::Base64(p.PublicKey.data(), p.PublicKey.size());
      c.LastHandshakeTime = p.LastHandshakeTime;
      c.ReceiveBytes = p.ReceiveBytes;
      c.TransmitBytes = p.TransmitBytes;
      c.Endpoint = p.Endpoint;
      // The age stays 0 without a handshake, so LastHandshakeTime has to tell "never" from "just
      // now".
      if (!c.LastHandshakeTime.IsZero()) c.LastHandshakeAgo = RoundedAgo(c.LastHandshakeTime, now);
      c.Online = IsOnline(c.LastHandshakeTime, now);
      // When two devices hold the same key, the one listed last wins.
      peers[c.PublicKey] = c;
    }
  }
  return peers;
}

namespace {

lib::Result<std::string> Listing(const host::Argv& argv) {
  host::RunResult r = host::RunArgvStdOut(argv, host::kToolLimit, kMaxListing);
  if (!r.ok()) return lib::Fail(host::CommandText(argv) + ": " + r.error);
  return std::move(r.output);
}

}  // namespace

lib::Result<std::string> WgShow(const std::string& iface) { return Listing({"wg", "show", iface}); }

lib::Result<std::string> IpRoute() { return Listing({"ip", "route", "show"}); }
lib::Result<std::string> IpRoute6() { return Listing({"ip", "-6", "route", "show"}); }

// Also false for a device that ReadWgDevices had to leave out.
bool IsWgRunning(const WgDevices& devices, const std::string& iface) {
  return std::ranges::any_of(devices, [&](const lib::wgctrl::Device& d) { return d.Name == iface; });
}

}  // namespace device
