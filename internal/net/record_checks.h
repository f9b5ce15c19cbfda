// The records that contradict each other or the host: two peers on one
// address or one public key, a key pair that does not belong together, a
// peer's networks that take the board's own way out or another peer's
// networks, and a client network that overlaps one of the board's own. Pure:
// the host's networks are probed by the caller and passed in, so every check
// is a function of its data. Values are parsed and compared as addresses and
// networks, never as text. A save is refused only for what it brings in:
// a contradiction already stored stays loadable, editable and shown.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace net {

// One network of the host: "10.0.0.0/24" (or an address, "10.0.0.1/32") and
// the device it is on.
struct HostNetwork {
  std::string prefix;
  std::string device;
};

// What the checks know of the host.
struct HostNetworks {
  // The networks of the addresses on the host's interfaces, the tunnel's own
  // interface left out.
  std::vector<HostNetwork> own;
  // The networks on the devices of the default routes.
  std::vector<HostNetwork> uplink;
  // The next hops of the default routes, as host prefixes.
  std::vector<HostNetwork> gateways;
};

// Why each field cannot be saved, by form field name ("address",
// "publickey", "allowedips", "networkcidr", "networkcidr6"); empty when nothing contradicts.
using Contradictions = std::map<std::string, std::string>;

// What saving peer (under its ID) would bring into c, the configuration as
// stored: c's stored record of that ID, if any, is what it replaces, and only
// the values that differ from it are checked. Disabled peers count; a peer
// without a private key has only its public key checked.
Contradictions PeerContradictions(const config::Config& c, const config::WgPeer& peer, const HostNetworks& host);
// Every contradiction of a stored peer with the rest of c, to show as a warning.
Contradictions StoredPeerContradictions(const config::Config& c, const config::WgPeer& peer,
                                        const HostNetworks& host);

// What the server record and client network of saved bring in over stored
// (its address, its keys, the client networks of both families).
Contradictions ServerContradictions(const config::Config& stored, const config::Config& saved,
                                    const HostNetworks& host);
// Every contradiction of the stored server record and client network.
Contradictions StoredServerContradictions(const config::Config& c, const HostNetworks& host);

// Why the server record of saved, an import, cannot take the place of
// stored's beside the peers: an address or public key one of them holds, or a
// key pair that does not belong together, as one reason ("the imported
// server clashes with the stored records: ..."); empty when none does. The
// client network is the import's own check.
std::string ImportedServerContradiction(const config::Config& stored, const config::Config& saved);

// The peers of c from firstNew on, added at once (an import), checked as a
// save checks them against each other, the peers before them and the host:
// networks that overlap another peer's, cover every address, or take the
// board's way out. The index of the first peer at fault and why; nullopt
// when none is. One sort of every network, so thousands of peers added to
// thousands stored cost one pass, not one per peer.
struct AddedPeerContradiction {
  size_t peer;
  std::string why;
};
std::optional<AddedPeerContradiction> AddedPeersContradiction(const config::Config& c, size_t firstNew,
                                                              const HostNetworks& host);

// Why a client network cannot be used beside the host's own networks; empty
// when it can (or does not parse: the field check says so).
std::string ClientNetworkContradiction(std::string_view cidr, const HostNetworks& host);

}  // namespace net
