// WireGuard configuration text in section-and-key form: the client view (a
// peer's profile, the server as its one [Peer]) and the server view. Pure;
// the file under /etc/wireguard is reference_file.h. The live device is
// never configured from this text.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace wgconf {

// The text for self as [Interface] and each listed record as a [Peer],
// skipping records with self's ID and disabled ones. A line break stored in a
// one-line value is written as a space, so no value can add a line.
std::string GenerateWGConf(const config::WgPeer& self, const std::vector<config::WgPeer>& peers);

// Where a record is reached: "<FQDN>:<port>", the default port when the
// record stores none, an IPv6 address in brackets; empty without an FQDN.
std::string EndpointOf(const config::WgPeer& p);

// A name the kernel would take for an interface, and so a plain file name.
bool UsableInterfaceName(std::string_view iface);

}  // namespace wgconf
