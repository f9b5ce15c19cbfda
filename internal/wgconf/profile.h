// A peer's profile as its device imports it: the client view whose one
// [Peer] (the server) allows what the peer's reach allows, and whose DNS is
// the server's DNS setting, or, for a full tunnel without one, the board's
// tunnel address when something on the board answers DNS there. Pure: what
// the host is like comes in as ProfileFacts.
#pragma once
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/net/reach.h"

namespace wgconf {

struct ProfileFacts {
  std::vector<std::string> detectedHome;  // the networks of the board's way out
  bool boardAnswersDNS = false;           // a DNS server answers on the tunnel address
};

// The AllowedIPs the profile gives the server for reach r: the server's
// Allowed IPs as typed for custom, else the networks r allows, less a home
// network that holds the server's public address (its endpoint).
std::string ProfileAllowedIPs(const config::Config& c, net::Reach r, const std::vector<std::string>& home);

// The DNS line's value for a peer of reach r; empty when it has none.
std::string ProfileDNS(const config::Config& c, net::Reach r, bool boardAnswersDNS);

// Whether a peer of reach r goes without a DNS server it needs: a full
// tunnel with neither the server's DNS nor one answering on the board.
bool NeedsDNSServer(const config::Config& c, net::Reach r, bool boardAnswersDNS);

// The board's tunnel address alone, the first of its list ("10.6.0.1" of
// "10.6.0.1/24, fd00::1/64"); empty when none of it parses.
std::string BoardTunnelAddress(const config::Config& c);

// The whole client view of peer.
std::string ProfileText(const config::Config& c, config::WgPeer peer, const ProfileFacts& facts);

}  // namespace wgconf
