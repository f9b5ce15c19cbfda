#include "internal/device/peer_batch.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <span>
#include <string_view>
#include <utility>

#include "internal/device/peers.h"
#include "internal/host/command_text.h"
#include "internal/host/runner.h"
#include "internal/wgconf/wg_text.h"
#include "lib/log/log.h"

namespace device {
namespace {

// The configuration text drops white space and cuts at "#": a value goes in
// as it stands only when it holds neither (nor control or non-ASCII bytes).
bool CarriedAsIs(std::string_view value) {
  for (unsigned char c : value) {
    if (c <= ' ' || c >= 0x7f || c == '#') return false;
  }
  return true;
}

// A word that a batch line of `ip` reads as one plain argument: no quotes,
// escapes, comment signs or white space, and no leading "-".
bool BatchWord(std::string_view word) {
  if (word.empty() || word.front() == '-') return false;
  for (unsigned char c : word) {
    if (!std::isalnum(c) && c != '.' && c != ':' && c != '/' && c != '_' && c != '-') return false;
  }
  return true;
}

// The log line of one peer of the batch: what `wg set` would have been given,
// the preshared key only named.
std::string PeerSummary(const std::string& iface, const config::WgPeer& peer) {
  std::string line = "wg addconf " + iface + " peer " + peer.PublicKey;
  if (!peer.PresharedKey.empty()) line += " preshared-key (given)";
  if (!peer.FQDN.empty()) line += " endpoint " + wgconf::EndpointOf(peer);
  if (!peer.PersistentKeepalive.empty()) line += " persistent-keepalive " + peer.PersistentKeepalive;
  std::string allowed = NormaliseAllowedIPs(peer.AllowedIPs);
  if (!allowed.empty()) line += " allowed-ips " + allowed;
  return line;
}

struct Route {
  std::string network;
  bool add = true;
};

// Only "already there" (add) and "already gone" (del) stay out of the log.
bool Silent(const Route& route, std::string_view error) {
  return error == (route.add ? "RTNETLINK answers: File exists\n" : "RTNETLINK answers: No such process\n");
}

// What one `ip -force -batch` run said: the error text of each failed line
// (numbered from 1), and whether it stopped before the end.
struct BatchOutcome {
  std::map<size_t, std::string> failed;
  size_t lastFailed = 0;
  bool stoppedEarly = false;
};

// `ip` writes a failing line's messages, then "Command failed -:N". Text with
// no such mark after it, or an end other than exit code 1 after marks,
// means the batch ended early (a line it could not even parse).
BatchOutcome ReadBatchOutput(const host::RunResult& r) {
  BatchOutcome out;
  std::string pending;
  std::string_view text = r.output;
  constexpr std::string_view kMark = "Command failed -:";
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    size_t n = 0;
    if (line.starts_with(kMark)) {
      std::string_view num = line.substr(kMark.size());
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
      if (ec == std::errc() && end == num.data() + num.size() && n > out.lastFailed) {
        out.failed[n] = std::move(pending);
        pending.clear();
        out.lastFailed = n;
        continue;
      }
    }
    pending.append(line).push_back('\n');
  }
  out.stoppedEarly = !pending.empty() || (!r.ok() && (r.exitCode != 1 || out.failed.empty()));
  return out;
}

void RouteBatch(const char* family, const std::string& iface, const std::vector<Route>& routes) {
  if (routes.empty()) return;
  std::string input;
  for (const Route& route : routes) {
    input += std::string("route ") + (route.add ? "add " : "del ") + route.network + " dev " + iface + "\n";
  }
  host::Argv batch{"ip", family, "-force", "-batch", "-"};
  BatchOutcome out = ReadBatchOutput(host::RunArgvCombined(batch, input));
  size_t logged = out.stoppedEarly ? std::min(out.lastFailed, routes.size()) : routes.size();
  for (size_t i = 0; i < logged; ++i) {
    const Route& route = routes[i];
    lib::log::Print(host::CommandText({"ip", family, "route", route.add ? "add" : "del", route.network, "dev", iface}));
    auto failed = out.failed.find(i + 1);
    if (failed != out.failed.end() && !Silent(route, failed->second)) lib::log::Print(failed->second);
  }
  if (logged == routes.size()) return;
  lib::log::Print(host::CommandText(batch) + ": ended before its last line; the remaining routes one by one");
  for (size_t i = logged; i < routes.size(); ++i) WgRouteUpdate(iface, routes[i].network, routes[i].add);
}

}  // namespace

std::optional<std::string> PeerSection(const config::WgPeer& peer) {
  std::string endpoint = wgconf::EndpointOf(peer), allowed = NormaliseAllowedIPs(peer.AllowedIPs);
  if (peer.PublicKey.empty()) return std::nullopt;
  for (std::string_view value : {peer.PublicKey, peer.PresharedKey, endpoint, peer.PersistentKeepalive, allowed}) {
    if (!CarriedAsIs(value)) return std::nullopt;
  }
  std::string text = "[Peer]\nPublicKey = " + peer.PublicKey + "\n";
  if (!peer.PresharedKey.empty()) text += "PresharedKey = " + peer.PresharedKey + "\n";
  if (!endpoint.empty()) text += "Endpoint = " + endpoint + "\n";
  if (!peer.PersistentKeepalive.empty()) text += "PersistentKeepalive = " + peer.PersistentKeepalive + "\n";
  if (!allowed.empty()) text += "AllowedIPs = " + allowed + "\n";
  return text;
}

std::optional<std::string> PeerSections(const std::vector<config::WgPeer>& peers) {
  std::string text;
  for (const config::WgPeer& peer : peers) {
    std::optional<std::string> section = PeerSection(peer);
    if (!section) return std::nullopt;
    text += *section;
  }
  return text;
}

namespace {

// One batch of peers whose sections are ready.
struct Sectioned {
  const config::WgPeer* peer;
  std::string section;
};

// The peers that did not go in a batch: put on alone (routes and all) or refused.
struct Alone {
  std::vector<const config::WgPeer*> added, refused;
};

// One peer through the one-command path; its routes come with it.
void AddAlone(const std::string& iface, const config::WgPeer& peer, const std::string& connected, Alone& alone) {
  if (WgPeerAdd(iface, peer, connected)) {
    alone.added.push_back(&peer);
    return;
  }
  lib::log::Print("Peer " + peer.Name + " (" + peer.PublicKey + ") was refused by " + iface + "; the others are on it");
  alone.refused.push_back(&peer);
}

// The peers in one `wg addconf`; a refused exchange is sent again in halves.
void AddBatch(const std::string& iface, std::span<const Sectioned> batch, const std::string& connected,
              Alone& alone) {
  if (batch.empty()) return;
  std::string input;
  for (const Sectioned& s : batch) input += s.section;
  host::Argv argv{"wg", "addconf", iface, "/dev/stdin"};
  // Standard error is dropped: `wg` quotes a value it refuses, which may be a key.
  host::RunResult r = host::RunArgvStdOut(argv, input);
  if (!r.output.empty()) lib::log::Print(r.output);
  if (r.ok()) {
    lib::log::Print(host::CommandText(argv));
    for (const Sectioned& s : batch) lib::log::Print(PeerSummary(iface, *s.peer));
    return;
  }
  if (batch.size() == 1) return AddAlone(iface, *batch.front().peer, connected, alone);
  lib::log::Printf("{}: {}: a peer of {} refused; each half again", host::CommandText(argv), r.error, batch.size());
  size_t half = batch.size() / 2;
  AddBatch(iface, batch.first(half), connected, alone);
  AddBatch(iface, batch.subspan(half), connected, alone);
}

bool Among(const std::vector<const config::WgPeer*>& list, const config::WgPeer& peer) {
  return std::find(list.begin(), list.end(), &peer) != list.end();
}

}  // namespace

lib::Result<void> WgPeersAddAll(const std::string& iface, const std::vector<config::WgPeer>& peers,
                                const std::string& connected) {
  std::vector<Sectioned> batch;
  Alone alone;
  for (const config::WgPeer& peer : peers) {
    if (!peer.Enabled) continue;
    if (std::optional<std::string> section = PeerSection(peer)) {
      batch.push_back({&peer, std::move(*section)});
      continue;
    }
    lib::log::Print("wg addconf " + iface + ": peer " + peer.Name + " holds a value that cannot go in as it stands; it goes alone");
    AddAlone(iface, peer, connected, alone);
  }
  AddBatch(iface, batch, connected, alone);
  // The routes of the rest: those put on alone have theirs, the refused ones get none.
  std::vector<config::WgPeer> routed;
  for (const config::WgPeer& peer : peers) {
    if (!Among(alone.added, peer) && !Among(alone.refused, peer)) routed.push_back(peer);
  }
  WgRoutesUpdateAll(iface, routed, connected);
  if (alone.refused.empty()) return {};
  std::string names;
  for (const config::WgPeer* peer : alone.refused) names += (names.empty() ? "" : ", ") + peer->Name;
  return lib::Fail(iface + " refused " + std::to_string(alone.refused.size()) + " peer(s): " + names);
}

void WgRoutesUpdateAll(const std::string& iface, const std::vector<config::WgPeer>& peers,
                       const std::string& connected) {
  std::vector<Route> v4, v6, alone;
  for (const config::WgPeer& peer : peers) {
    for (std::string& network : RoutedNetworks(peer.AllowedIPs, connected)) {
      Route route{std::move(network), peer.Enabled};
      bool batched = BatchWord(route.network) && BatchWord(iface);
      (batched ? (route.network.find(':') == std::string::npos ? v4 : v6) : alone).push_back(route);
    }
  }
  RouteBatch("-4", iface, v4);
  RouteBatch("-6", iface, v6);
  for (const Route& route : alone) WgRouteUpdate(iface, route.network, route.add);
}

}  // namespace device
