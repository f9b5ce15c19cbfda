// Client peers on the running device and the host's routes towards their
// networks. Acts on the live device only; never reads or writes the file.
// What ip and wg say, on either of their outputs, goes to the log.
#pragma once
#include <string>
#include <vector>

#include "config/config.h"

namespace device {

// Puts the peer on the device (preshared key through a short-lived 0600 file,
// then endpoint, keep-alive, allowed list), then its routes, then the
// endpoint once more when it has one. The error text, empty on success.
std::string WgPeerAdd(const std::string& iface, const config::WgPeer& peer);

// One "ip -4 route add" (enabled) or "del" (disabled) per allowed network,
// "ip -6" for an IPv6 one. Failures are logged with what ip said, except
// exit status 2 exactly (the route already there, or already gone).
void WgRoutesUpdate(const std::string& iface, const config::WgPeer& peer);

// One route command: "ip -4|-6 route add|del <network> dev <iface>", the
// family by the network's form, logged as WgRoutesUpdate logs it.
void WgRouteUpdate(const std::string& iface, const std::string& network, bool add);

// Deletes the peer's routes, then removes it from the device; true when the
// device accepted the removal.
bool WgPeerDrop(const std::string& iface, const config::WgPeer& peer);

// The non-empty networks of the normalised allowed list, in order.
std::vector<std::string> AllowedNetworks(const std::string& allowed);

// The allowed list trimmed and without any space ("10.8.0.2/32,192.168.5.0/24").
std::string NormaliseAllowedIPs(const std::string& allowed);

}  // namespace device
