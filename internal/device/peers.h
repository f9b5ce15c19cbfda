// Client peers on the running device and the host's routes towards their
// networks. Acts on the live device only; never reads or writes the file.
// What ip and wg say, on either of their outputs, goes to the log.
#pragma once
#include <string>
#include <vector>

#include "config/config.h"
#include "lib/error/error.h"

namespace device {

// connected, below: the networks the interface's own addresses reach (see
// device::ConnectedNetwork); a peer's network inside it needs no route of its
// own, so none is added or deleted for it (a route there is not the
// console's). Empty: every network gets its route.

// Puts the peer on the device in one `wg set` (preshared key through a
// short-lived 0600 file, endpoint, keep-alive, allowed list), then its routes
// outside connected. Fails with what wg said; the routes are then left alone.
lib::Result<void> WgPeerAdd(const std::string& iface, const config::WgPeer& peer, const std::string& connected = {});

// One "ip -4 route add" (enabled) or "del" (disabled) per allowed network
// outside connected, "ip -6" for an IPv6 one. Failures are logged with what
// ip said, except exit status 2 exactly (the route already there, or gone).
void WgRoutesUpdate(const std::string& iface, const config::WgPeer& peer, const std::string& connected = {});

// One route command: "ip -4|-6 route add|del <network> dev <iface>", the
// family by the network's form, logged as WgRoutesUpdate logs it.
void WgRouteUpdate(const std::string& iface, const std::string& network, bool add);

// Deletes the peer's routes outside connected, then removes it from the
// device; fails when the device refused the removal.
lib::Result<void> WgPeerDrop(const std::string& iface, const config::WgPeer& peer, const std::string& connected = {});

// The non-empty networks of the normalised allowed list, in order.
std::vector<std::string> AllowedNetworks(const std::string& allowed);
// Those of them that need a route of their own: every one that no network of
// connected (a comma-separated list, possibly empty) covers. One that does not parse keeps its
// route command, which then fails and is logged.
std::vector<std::string> RoutedNetworks(const std::string& allowed, const std::string& connected);

// The allowed list trimmed and without any space ("10.8.0.2/32,192.168.5.0/24").
std::string NormaliseAllowedIPs(const std::string& allowed);

}  // namespace device
