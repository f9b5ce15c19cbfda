// The console's firewall on the host: its own nftables table (inet tarnvel,
// ruleset.h) installed, replaced or removed in one transaction by
// `nft -j -f -` (the JSON on standard input, no shell), and the forwarding
// switches of the tunnel and the uplink (forwarding.h), and the table's
// per-peer counters read back. It never changes any other table, and reads
// no other table's rules. Each change is logged.
#pragma once
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/firewall/ruleset.h"
#include "lib/error/error.h"

namespace firewall {

// The interface of the board's IPv4 way out, unless it is tunnel; empty when
// there is none.
std::string Uplink(const std::string& tunnel);
// The interface of the board's IPv6 way out, unless it is tunnel; empty when
// there is none.
std::string Uplink6(const std::string& tunnel);
// The IPv4 networks on that interface, in canonical form (no link-local
// ones): the home networks a record without its own list gets.
std::vector<std::string> DetectHomeNetworks(const std::string& tunnel);

// The stored record applied to the running tunnel on interface tunnel (the
// one running, which a new name in the record reaches only at a restart):
// the table as its peers' reach asks (installed or replaced, its counters
// starting again; removed when no peer needs a rule), then forwarding turned
// on for the tunnel and the uplink. When the table is needed and cannot be
// installed, forwarding is left as it is and the old table, if any, stays
// whole; the reason is logged and returned. With an IPv6 client network,
// IPv6 forwarding goes on too (TurnOnForwarding6).
lib::Result<void> Apply(config::Config c, const std::string& tunnel);

// At the tunnel's stop, and at start-up for what a crash left: the table
// deleted when it exists, and the forwarding switches the mark records put
// back, IPv6's included. Logged when it changed something.
void Remove();

// Whether the host has the console's table (nft asked; false when it cannot be).
bool TableExists();

// The per-peer counters of the console's table, read afresh from nft, by
// peer identifier: what each peer sent out through the board and the answers
// that came back. Empty when there is no table (no peer needs a rule, or the
// tunnel is stopped); an error when nft cannot be asked.
lib::Result<std::map<std::string, PeerCounters>> ReadPeerCounters();

}  // namespace firewall
