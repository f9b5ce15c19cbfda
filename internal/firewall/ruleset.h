// The console's own nftables table (inet tarnvel) as nft's JSON input, built
// from the stored record: a forward chain that lets each peer's packets out
// only to what its reach allows (told by the peer's tunnel addresses as the
// source), lets the answers back, and drops the rest of what that peer
// sends; and a masquerade of those peers that reach beyond the board out of
// the uplink (for IPv6 only while its masquerade is on; off, with a global
// prefix routed to the board, the forward chain refuses new connections from
// outside to the IPv6 client network instead). A peer under custom gets no
// rule. The peers' addresses sit in
// sets by reach and in maps to their named counters, so a packet costs a few
// lookups and the table a few lines per peer, however many peers there are.
// Every value is checked and written in canonical form before it goes in; the
// text is made by a JSON writer, so no value can change the ruleset's shape.
// Pure.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "lib/error/error.h"

namespace firewall {

inline constexpr std::string_view kFamily = "inet";
inline constexpr std::string_view kTable = "tarnvel";

// What the table holds.
struct Ruleset {
  std::string json;   // nft -j input that replaces the table in one transaction; empty: no table is needed
  int enforced = 0;   // peers with rules of their own
  bool nat = false;   // a masquerade out of the uplink
  std::vector<std::string> natOut;  // the interfaces masqueraded out of, IPv4's first
  bool refusesInbound6 = false;     // new connections from outside to the IPv6 client network dropped
};

// What IPv6 through the board takes beside the record's peers.
struct Through6 {
  std::string network;                // the IPv6 client network; empty for none
  std::optional<std::string> uplink;  // the interface of the IPv6 way out; none: IPv4's uplink
  bool masquerade = true;             // NAT66 of the peers out of it
};

// The per-peer named counters: its packets let out, the answers let back.
std::string OutCounter(std::string_view peerID);
std::string BackCounter(std::string_view peerID);

// An interface name as the kernel and nft take it: 1 to 15 of letters,
// digits and _=+.- (not "." or "..").
bool StrictInterfaceName(std::string_view name);

// The table for c on its tunnel interface, with uplink the interface of the
// way out (empty: none, so no masquerade) and home the home networks in
// force. A value that does not pass is refused with the reason, naming the
// peer; nothing is built then.
// v6 adds the IPv6 client network to what tunnel and home reach, and says
// how IPv6 leaves the board.
lib::Result<Ruleset> BuildRuleset(const config::Config& c, const std::string& uplink,
                                  const std::vector<std::string>& home, const Through6& v6 = {});

// The nft input that removes the table, whether or not it exists.
std::string RemovalJson();

// One peer's named counters: packets (and bytes) let out, and answers let back.
struct PeerCounters {
  uint64_t outPackets = 0, outBytes = 0, backPackets = 0, backBytes = 0;
  friend bool operator==(const PeerCounters&, const PeerCounters&) = default;
};
// The per-peer counters of the table in nft's JSON listing (`nft -j list
// counters table inet tarnvel`), by peer identifier; other entries are left
// out. An error when the text is not such a listing.
lib::Result<std::map<std::string, PeerCounters>> ParsePeerCounters(std::string_view json);

}  // namespace firewall
