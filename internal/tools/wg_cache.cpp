/*
 * Turns the host's live WireGuard state into what the console shows: peer statistics by public
 * key, whether the configured interface exists, and the text of wg, ip and journalctl. Device
 * queries go through ReadDevices, which opens a control client for the one call; the texts come
 * from commands run on the spot. Nothing is kept between calls, and a failed read ends as an empty
 * or false result, not as an error.
 */
#include "internal/tools/wg_cache.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "config/identity.h"
#include "internal/tools/runner.h"
#include "lib/log/log.h"
#include "lib/wgctrl/wgctrl.h"

namespace tools {
namespace {

constexpr std::string_view kJournalLine = "journalctl -re -n 1024 -u tarnvel ";
constexpr int64_t kSecond = 1000000000;

// Every WireGuard device of the host; empty (and logged) when they cannot be read.
std::optional<std::vector<lib::wgctrl::Device>> ReadDevices() {
  auto client = lib::wgctrl::Client::Open();
  if (!client) {
    lib::log::Print(client.error());
    return std::nullopt;
  }
  auto devices = client->Devices();
  client->Close();
  if (!devices) {
    lib::log::Print(devices.error());
    return std::nullopt;
  }
  return std::move(*devices);
}

}  // namespace

int64_t RoundedAgo(const lib::Time& then, const lib::Time& now) {
  int64_t d = lib::SubNanos(now, then);
  // Division truncates towards zero, so the remainder decides, and halves go away from zero: 1.5 s
  // gives 2 s, -1.5 s gives -2 s, 1.4 s gives 1 s.
  int64_t whole = d / kSecond * kSecond;
  int64_t rest = d - whole;  // same sign as d
  if (rest >= kSecond / 2) return whole + kSecond;
  if (rest <= -kSecond / 2) return whole - kSecond;
  return whole;
}

std::map<std::string, CPeer> GetWGCache() { return GetWGCache(lib::Time::Now()); }

std::map<std::string, CPeer> GetWGCache(const lib::Time& now) {
  std::map<std::string, CPeer> peers;
  auto devices = ReadDevices();
  if (!devices) return peers;
  for (const lib::wgctrl::Device& dev : *devices) {
    for (const lib::wgctrl::Peer& p : dev.Peers) {
      CPeer c;
      c.PublicKey = config::Base64(p.PublicKey.data(), p.PublicKey.size());
      c.LastHandshakeTime = p.LastHandshakeTime;
      c.ReceiveBytes = p.ReceiveBytes;
      c.TransmitBytes = p.TransmitBytes;
      // Without a handshake the time is zero, and an age counted from it would mean nothing.
      if (!c.LastHandshakeTime.IsZero()) c.LastHandshakeAgo = RoundedAgo(c.LastHandshakeTime, now);
      // A key found on two devices keeps the figures of the one read last.
      peers[c.PublicKey] = c;
    }
  }
  return peers;
}

std::string WgShow(const std::string& iface) {
  RunResult r = RunArgvStdOut({"wg", "show", iface});
  return r.ok() ? r.output : std::string();
}

std::string IpRoute() {
  RunResult r = RunArgvStdOut({"ip", "route", "show"});
  return r.ok() ? r.output : std::string();
}

bool IsWgRunning(const config::Config& cfg) {
  auto devices = ReadDevices();
  return devices && std::ranges::any_of(*devices, [&](const lib::wgctrl::Device& d) {
           return d.Name == cfg.WgInterface;
         });
}

std::string WgLog() {
  RunResult r = RunOsStdOut(kJournalLine, kJournalLimit);
  if (r.ok()) return r.output;
  lib::log::Print(kJournalLine);
  lib::log::Print(r.error);
  return {};
}

}  // namespace tools
