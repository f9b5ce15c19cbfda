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
#include "internal/net/record_checks.h"
#include "lib/error/error.h"

namespace firewall {

// The interface of the board's IPv4 way out, unless it is tunnel; empty when
// there is none.
std::string Uplink(const std::string& tunnel);
// The interface of the board's IPv6 way out, unless it is tunnel; empty when
// there is none.
std::string Uplink6(const std::string& tunnel);
// The home networks a record without its own list gets, canonical and each
// once: the IPv4 networks on the IPv4 uplink (no link-local ones) and, when
// the record has an IPv6 client network, the IPv6 networks on the IPv6 uplink
// (HomeNetworksOn).
std::vector<std::string> DetectHomeNetworks(const config::Config& c);
// The home networks among own: those of IPv4 on uplink (none link-local),
// then the global and unique local IPv6 networks on uplink6 (no link-local,
// multicast, loopback or single-address /128 one, which names the board
// alone); a network on both or twice (a SLAAC and a temporary address of one
// /64) counted once. An empty uplink gives none of its family. Pure.
std::vector<std::string> HomeNetworksOn(const std::vector<net::HostNetwork>& own, const std::string& uplink,
                                        const std::string& uplink6);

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
