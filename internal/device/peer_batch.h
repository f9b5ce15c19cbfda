// Every stored peer put on the running device at once, for the tunnel start:
// all peers in one `wg addconf` (their [Peer] sections on its standard input,
// so preshared keys never touch the disk) and all their routes in one
// `ip -force -batch -` per address family. Where a batch cannot stand for the
// one-command-per-peer path of peers.h with the same outcome, that path is
// taken instead and the log says so.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace device {

// Puts the enabled peers on the device in stored order (a disabled peer is
// never put there: on the device it could still come in), then adds the
// routes of the enabled ones and deletes those of the disabled ones. The
// log names each peer and route and never holds a key. When the peers cannot
// all go in one exchange (a stored value that the configuration text cannot
// carry as it stands, or a peer the device refuses, which fails the whole
// batch), every enabled peer goes through WgPeerAdd instead.
void WgPeersAddAll(const std::string& iface, const std::vector<config::WgPeer>& peers);

// The [Peer] sections for `wg addconf`: PublicKey, PresharedKey, Endpoint,
// PersistentKeepalive, AllowedIPs (normalised), each only when not empty.
// Empty when a value holds a character the configuration text would drop or
// read differently (white space, a control character, "#").
std::optional<std::string> PeerSections(const std::vector<config::WgPeer>& peers);

// The routes of every peer: one "route add|del <net> dev <iface>" line per
// network, in peer order, sent in one batch per family. A network the batch
// line cannot carry safely runs as its own command. Failures are logged, apart
// from a route that is already there (add) or already gone (del).
void WgRoutesUpdateAll(const std::string& iface, const std::vector<config::WgPeer>& peers);

}  // namespace device
