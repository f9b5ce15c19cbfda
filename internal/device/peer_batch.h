// Every stored peer put on the running device at once, for the tunnel start:
// all peers in one `wg addconf` (their [Peer] sections on its standard input,
// so preshared keys never touch the disk) and all their routes in one
// `ip -force -batch -` per address family, for the networks outside the
// interface's connected one. Where a batch cannot stand for the
// one-command-per-peer path of peers.h with the same outcome, that path is
// taken for the peers concerned only, and the log says so.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "lib/error/error.h"

namespace device {

// Puts the enabled peers on the device in stored order (a disabled peer is
// never put there: on the device it could still come in), then adds the
// routes of the enabled ones and deletes those of the disabled ones, outside
// connected (see peers.h). The log names each peer and route and never holds
// a key. A peer with a stored value that the configuration text cannot carry
// as it stands goes through WgPeerAdd on its own. A peer the device refuses
// fails its whole exchange, so a refused exchange is halved and each half
// sent again, down to the peer refused alone, which then goes through
// WgPeerAdd (for its message) and gets no route: one refused peer costs
// about two commands per halving, and every other peer is still put on.
// Fails, naming them, when some peer could not be put on.
lib::Result<void> WgPeersAddAll(const std::string& iface, const std::vector<config::WgPeer>& peers,
                                const std::string& connected = {});

// The [Peer] sections for `wg addconf`: PublicKey, PresharedKey, Endpoint,
// PersistentKeepalive, AllowedIPs (normalised), each only when not empty.
// Empty when a value holds a character the configuration text would drop or
// read differently (white space, a control character, "#").
std::optional<std::string> PeerSections(const std::vector<config::WgPeer>& peers);

// The section of one peer, empty when it cannot go in as it stands.
std::optional<std::string> PeerSection(const config::WgPeer& peer);

// The routes of every peer: one "route add|del <net> dev <iface>" line per
// network outside connected, in peer order, sent in one batch per family. A
// network the batch line cannot carry safely runs as its own command.
// Failures are logged, apart from a route that is already there (add) or
// already gone (del).
void WgRoutesUpdateAll(const std::string& iface, const std::vector<config::WgPeer>& peers,
                       const std::string& connected = {});

}  // namespace device
