// What a peer reaches through the board, as the server page and each peer page
// choose it: the choice in force for a peer, the networks each choice allows
// (the profile's AllowedIPs and the board's forward rules both follow them),
// and the home networks as typed or detected, in canonical network form.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/net/address_pool.h"
#include "lib/error/error.h"

namespace net {

enum class Reach {
  Tunnel,  // the board and the other peers: the client network
  Home,    // and the board's home networks
  All,     // everything: a full tunnel
  Custom,  // the server's Allowed IPs as typed; the console enforces nothing
};

// "tunnel", "home", "all", "custom"; nothing for any other text.
std::optional<Reach> ParseReach(std::string_view text);
std::string_view ReachName(Reach r);

// The choice in force for peer: its own, else the server's, else custom (a
// file from before the choice). A stored text that is no choice counts as
// custom: nothing is enforced on a guess.
Reach ReachOf(const config::Config& c, const config::WgPeer& peer);

// The networks of a comma-separated list in canonical network form
// ("192.168.1.7/24" gives "192.168.1.0/24"), without repeats; the error
// names the first item that is not a network.
lib::Result<std::vector<std::string>> NetworkList(std::string_view list);
// The list joined as the file and the form hold it: "a, b".
std::string JoinList(const std::vector<std::string>& items);

// The home networks in force: the server's stored list when it has one,
// else detected (the networks of the board's way out). Stored items that
// do not parse are left out.
std::vector<std::string> HomeNetworksOf(const config::Config& c, const std::vector<std::string>& detected);

// The destinations r allows as canonical networks, the client networks
// first (the IPv6 one after the IPv4 one); none for Custom. All gives 0.0.0.0/0 and ::/0.
// Home adds the home networks, its IPv6 ones only beside an IPv6 client network.
std::vector<std::string> ReachNetworks(Reach r, const config::Config& c, const std::vector<std::string>& home);

// prefixes without those another one covers, and without repeats, in their
// order: an interval set takes no overlapping members.
std::vector<IPPrefix> WithoutCovered(const std::vector<IPPrefix>& prefixes);

}  // namespace net
