/*
 * Puts one peer on a live interface, or takes it off, by running `wg` and `ip` commands one after
 * another. The stored allowed list is normalised first, then goes whole into `wg set` and, split
 * and filtered by RoutedNetworks, into one route command per network. Adding sets the peer before
 * its routes, dropping works the other way round. Only the `wg` step and the key file it needs
 * decide the result: a route that fails is just logged.
 */
#include "internal/device/peers.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "internal/device/key_file.h"
#include "internal/host/command_text.h"
#include "internal/host/runner.h"
#include "internal/net/address_pool.h"
#include "internal/wgconf/reference_file.h"
#include "internal/wgconf/wg_text.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace device {
namespace {

host::Argv PeerSet(const std::string& iface, const config::WgPeer& peer) {
  return {"wg", "set", iface, "peer", peer.PublicKey};
}

void AppendEndpoint(host::Argv& argv, const config::WgPeer& peer) {
  argv.insert(argv.end(), {"endpoint", wgconf::EndpointOf(peer)});
}

// What wg said with the preshared key left out: a key it refuses is quoted
// in its message.
std::string WithoutSecret(std::string said, const std::string& secret) {
  // An empty secret would match at every position, and the loop below would insert text without
  // end.
  if (secret.empty()) return said;
  for (size_t at = said.find(secret); at != std::string::npos; at = said.find(secret, at)) {
    said.replace(at, secret.size(), "(given)");
  }
  return said;
}

// The `wg set` line for the peer; the preshared key file exists only while
// that command runs.
lib::Result<void> SetPeer(const std::string& iface, const config::WgPeer& peer,
                    const std::string& allowed) {
  host::Argv argv = PeerSet(iface, peer);
  // Declared outside the branch so that the key file is still there when wg opens its path.
  std::optional<KeyFile> psk;
  if (!peer.PresharedKey.empty()) {
    auto made = KeyFile::InFolder(wgconf::kWgDir, peer.PresharedKey);
    if (!made) {
      lib::log::Print(made.error().reason);
      return lib::Fail(made.error());
    }
    psk.emplace(std::move(*made));
    argv.insert(argv.end(), {"preshared-key", psk->path()});
  }
  if (!peer.FQDN.empty()) AppendEndpoint(argv, peer);
  // An option left out of `wg set` keeps the value the device has, so an empty field does not
  // clear it on a peer already there.
  if (!peer.PersistentKeepalive.empty()) {
    argv.insert(argv.end(), {"persistent-keepalive", peer.PersistentKeepalive});
  }
  if (!allowed.empty()) argv.insert(argv.end(), {"allowed-ips", allowed});
  host::RunResult r = host::RunArgvCombined(argv);
  // Removed before the result is looked at, so the file goes whether wg took the peer or refused
  // it; a failed removal does not change the outcome.
  if (psk) {
    if (auto removed = psk->Remove(); !removed) lib::log::Print(removed.error().reason);
  }
  lib::log::Print(host::CommandText(argv));
  if (!r.output.empty()) lib::log::Print(WithoutSecret(r.output, peer.PresharedKey));
  if (r.ok()) return {};
  lib::log::Print(r.error);
  return lib::Fail(r.error);
}

}  // namespace

std::string NormaliseAllowedIPs(const std::string& allowed) {
  std::string out;
  for (char c : lib::text::TrimSpace(allowed)) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

std::vector<std::string> AllowedNetworks(const std::string& allowed) {
  std::string list = NormaliseAllowedIPs(allowed);
  // The items are views into list, so they are copied into strings before it goes out of scope.
  std::vector<std::string_view> items = lib::text::ListItems(list);
  return {items.begin(), items.end()};
}

std::vector<std::string> RoutedNetworks(const std::string& allowed, const std::string& connected) {
  std::vector<std::string> networks = AllowedNetworks(allowed);
  std::vector<net::IPPrefix> own = net::ParseIPList(connected);
  if (own.empty()) return networks;
  std::erase_if(networks, [&](const std::string& network) {
    auto p = net::ParseIPPrefix(network);
    return p && std::any_of(own.begin(), own.end(), [&](const net::IPPrefix& o) { return net::Covers(o, *p); });
  });
  return networks;
}

// Enabled is not checked before the peer is set: a disabled one still goes on the device, and only
// its routes are deleted.
lib::Result<void> WgPeerAdd(const std::string& iface, const config::WgPeer& peer, const std::string& connected) {
  auto set = SetPeer(iface, peer, NormaliseAllowedIPs(peer.AllowedIPs));
  if (!set) return set;
  WgRoutesUpdate(iface, peer, connected);
  return {};
}

void WgRouteUpdate(const std::string& iface, const std::string& network, bool add) {
  // Only an IPv6 network has a colon, so the text decides the family without being parsed.
  const char* family = network.find(':') == std::string::npos ? "-4" : "-6";
  host::Argv argv{"ip", family, "route", add ? "add" : "del", network, "dev", iface};
  lib::log::Print(host::CommandText(argv));
  host::RunResult r = host::RunArgvCombined(argv);
  // Status 2 is the route that is already there (add) or already gone (del).
  if (r.exitCode == 2) return;
  if (!r.ok()) lib::log::Print(r.error + "\n");
  if (!r.output.empty()) lib::log::Print(r.output + "\n");
}

void WgRoutesUpdate(const std::string& iface, const config::WgPeer& peer, const std::string& connected) {
  for (const std::string& network : RoutedNetworks(peer.AllowedIPs, connected)) {
    WgRouteUpdate(iface, network, peer.Enabled);
  }
}

lib::Result<void> WgPeerDrop(const std::string& iface, const config::WgPeer& peer, const std::string& connected) {
  // The routes go first; if wg then refuses the removal, they are not put back.
  for (const std::string& network : RoutedNetworks(peer.AllowedIPs, connected)) WgRouteUpdate(iface, network, false);
  host::RunResult r = host::RunArgvCombined({"wg", "set", iface, "peer", peer.PublicKey, "remove"});
  if (r.ok()) return {};
  lib::log::Print(r.output);
  return lib::Fail(r.error);
}

}  // namespace device
