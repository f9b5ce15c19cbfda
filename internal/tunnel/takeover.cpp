#include "internal/tunnel/takeover.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "internal/device/status.h"
#include "internal/host/runner.h"
#include "internal/net/address_pool.h"
#include "internal/tunnel/mark.h"
#include "internal/tunnel/owner.h"
#include "internal/wgconf/reference_file.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace tunnel {

namespace {

// Stopping the unit runs wg-quick down with the file's PostDown lines.
constexpr host::Limit kUnitStopLimit{30000};

// Whether an executable program of that name is on the search path.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// The text of the foreign wg-quick file at iface's path; nothing when there
// is none or it is the console's own; why when it cannot be read.
std::optional<lib::Result<std::string>> ForeignFile(const std::string& path) {
  auto text = lib::fs::ReadRegularFile(path, wgconf::kMaxWgQuickBytes + 1);
  if (!text && text.error().missing) return std::nullopt;
  if (!text) return lib::Fail(path + " " + text.error().reason);
  if (IsConsoleFile(*text)) return std::nullopt;
  return *text;
}

// The Address line of the addresses that `ip -o address show dev` lists
// ("inet 10.8.0.1/24", "inet6 fd00::1/64"); empty when it lists none.
std::string AddressLine(const std::string& shown) {
  std::string addresses;
  size_t at = 0;
  while ((at = shown.find(" inet", at)) != std::string::npos) {
    size_t word = shown.find(' ', at + 1);
    if (word == std::string::npos) break;
    std::string_view kind = std::string_view(shown).substr(at + 1, word - at - 1);
    size_t end = shown.find(' ', word + 1);
    if (kind == "inet" || kind == "inet6") {
      addresses += (addresses.empty() ? "" : ", ") + shown.substr(word + 1, end - word - 1);
    }
    at = word;
  }
  return addresses.empty() ? "" : "Address = " + addresses + "\n";
}

// `wg showconf` text without its peers' Endpoint lines: a server learns where
// its clients are now (roaming changes it), which is not what was configured.
std::string WithoutEndpoints(std::string_view shown) {
  std::string out;
  while (!shown.empty()) {
    size_t nl = shown.find('\n');
    std::string_view line = shown.substr(0, nl == std::string_view::npos ? shown.size() : nl + 1);
    shown.remove_prefix(line.size());
    if (!line.starts_with("Endpoint = ")) out += line;
  }
  return out;
}

// A short digest of text (BLAKE2b, 16 bytes) in hex.
std::string Digest(std::string_view text) {
  unsigned char sum[16];
  crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sum) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// The canonical prefixes of an Allowed IPs value.
std::set<std::string> Prefixes(const std::string& allowed) {
  std::set<std::string> out;
  for (std::string_view item : lib::text::ListItems(allowed)) {
    std::string canonical = net::CanonicalPrefix(item);
    out.insert(canonical.empty() ? std::string(item) : canonical);
  }
  return out;
}

// How a refusal names a peer of the file.
std::string PeerOf(const wgconf::WgQuickFile& f, const wgconf::ImportedPeer& p) {
  return wgconf::PeerPlace(f, p) + (f.fromDevice ? "" : ": the peer");
}

// The tunnel's peers that the record does not hold yet; a peer whose key a
// stored peer has with other addresses refuses the takeover.
lib::Result<std::vector<wgconf::ImportedPeer>> NotYetStored(const config::Config& c,
                                                                             const wgconf::WgQuickFile& f) {
  std::vector<wgconf::ImportedPeer> left;
  for (const wgconf::ImportedPeer& p : f.peers) {
    auto stored = std::find_if(c.WgPeers.begin(), c.WgPeers.end(),
                               [&](const config::WgPeer& s) { return s.PublicKey == p.peer.PublicKey; });
    if (stored == c.WgPeers.end()) {
      left.push_back(p);
    } else if (Prefixes(stored->AllowedIPs) != Prefixes(p.peer.AllowedIPs)) {
      return lib::Fail(PeerOf(f, p) + " has the public key of the stored peer " + stored->Name +
                             " but other Allowed IPs (" + p.peer.AllowedIPs + " here, " + stored->AllowedIPs +
                             " stored): change or delete the stored peer first");
    }
  }
  return left;
}

// Whether `systemctl is-enabled|is-active unit` says yes (exit status 0).
bool UnitAnswers(const std::string& verb, const std::string& unit) {
  return host::RunArgvStdOut({"systemctl", verb, unit}).ok();
}

}  // namespace

bool IsConsoleFile(std::string_view text) {
  return text.substr(0, text.find('\n')) == wgconf::kReferenceFirstLine;
}

lib::Result<std::string> RunningAsWgQuick(const std::string& iface) {
  host::RunResult conf = host::RunArgvStdOut({"wg", "showconf", iface});
  if (!conf.ok()) return lib::Fail("wg showconf " + iface + ": " + conf.error);
  host::RunResult addr = host::RunArgvStdOut({"ip", "-o", "address", "show", "dev", iface});
  if (!addr.ok()) return lib::Fail("ip address show dev " + iface + ": " + addr.error);
  std::string text = WithoutEndpoints(conf.output);
  size_t head = text.find("[Interface]");
  if (head == std::string::npos) return lib::Fail("wg showconf " + iface + " gave no [Interface]");
  text.insert(head + std::string_view("[Interface]\n").size(), AddressLine(addr.output));
  return text;
}

std::optional<ExistingTunnel> FindExistingTunnel(const std::string& iface) {
  if (MarkedInterface() == iface) return std::nullopt;
  ExistingTunnel t;
  t.iface = iface;
  t.running = device::IsWgRunning(device::ReadWgDevices(), iface);
  auto file = ForeignFile(wgconf::WgConfPath(iface));
  if (!file && !t.running) return std::nullopt;
  if (file) t.file = wgconf::WgConfPath(iface);
  lib::Result<std::string> text = file ? lib::Result<std::string>(*file) : RunningAsWgQuick(iface);
  if (!text) {
    t.parsed = lib::Fail(text.error());
    return t;
  }
  t.digest = Digest(*text);
  auto parsed = wgconf::ParseWgQuick(*text);
  t.parsed = parsed ? lib::Result<wgconf::WgQuickFile>(std::move(*parsed)) : lib::Fail(parsed.error());
  if (t.parsed) {
    t.parsed->iface = iface;
    t.parsed->fromDevice = !file;
  }
  if (t.parsed && !file) {
    t.parsed->notes.insert(t.parsed->notes.begin(),
                           "there is no wg-quick file for " + iface +
                               ": its key, port, address and peers are read from the running interface; routes, "
                               "firewall or NAT rules made for it by hand are left as they are and not made again "
                               "at the next start");
  }
  return t;
}

std::string FreeInterfaceName() {
  device::WgDevices devices = device::ReadWgDevices();
  for (int n = 1;; ++n) {
    std::string name = "wg" + std::to_string(n);
    if (device::IsWgRunning(devices, name)) continue;
    auto file = lib::fs::ReadRegularFile(wgconf::WgConfPath(name), 1);
    if (!file && file.error().missing) return name;
  }
}

lib::Result<std::vector<std::string>> ImportTakeover(config::Config& c, const wgconf::WgQuickFile& f,
                                                     const net::HostNetworks& host) {
  bool followsNetwork = c.WgSelf.AllowedIPs == net::ClientNetworks(c.NetworkCIDR, c.NetworkCIDR6);
  // The tunnel already imported (same server key): its stored peers are not
  // added again, and what a running interface cannot show stays as stored.
  bool same = !c.WgSelf.PrivateKey.empty() && c.WgSelf.PrivateKey == f.server.PrivateKey;
  wgconf::WgQuickFile rest = f;
  if (same) {
    auto left = NotYetStored(c, f);
    if (!left) return lib::Fail(left.error());
    rest.peers = std::move(*left);
    if (f.fromDevice) {
      rest.server.DNS = c.WgSelf.DNS;
      rest.server.PostUp = c.WgSelf.PostUp;
      rest.server.PreDown = c.WgSelf.PreDown;
    }
  }
  auto ids = wgconf::ImportWgQuick(c, rest, host);
  if (!ids) return lib::Fail(ids.error());
  if (followsNetwork) c.WgSelf.AllowedIPs = net::ClientNetworks(c.NetworkCIDR, c.NetworkCIDR6);
  return std::move(*ids);
}

void StopWgQuickUnit(const std::string& iface) {
  std::string unit = "wg-quick@" + iface;
  if (!OnPath("systemctl")) {
    lib::log::Print("No systemctl on this host: no " + unit + " unit to stop");
    return;
  }
  bool enabled = UnitAnswers("is-enabled", unit), active = UnitAnswers("is-active", unit);
  if (!enabled && !active) {
    lib::log::Print(unit + " is neither enabled nor active: nothing to stop");
    return;
  }
  host::RunResult r = host::RunArgvCombined({"systemctl", "disable", "--now", unit}, kUnitStopLimit);
  if (!r.ok()) {
    lib::log::Print("systemctl disable --now " + unit + ": " + r.error + (r.output.empty() ? "" : ": " + r.output));
    return;
  }
  lib::log::Print("Stopped and disabled " + unit + " (" + (enabled ? "enabled" : "not enabled") + ", " +
                  (active ? "active" : "not active") + ") so that it no longer raises " + iface +
                  " at boot; to undo: stop the console's tunnel, put the moved-aside copy of " + wgconf::WgConfPath(iface) +
                  " back, then run systemctl enable --now " + unit);
}

void TakeOver(const std::string& iface) {
  lib::log::Print("Taking over " + iface + " from the imported record");
  // Before the reference file replaces it: the unit's stop reads the file.
  StopWgQuickUnit(iface);
  if (auto marked = MarkOwned(iface); !marked) {
    lib::log::Print("Cannot mark " + iface + " as the console's: " + marked.error().reason);
  }
  if (auto written = wgconf::RefreshWGconf(); !written) lib::log::Print(written.error().reason);
  TunnelStart();
}

}  // namespace tunnel
