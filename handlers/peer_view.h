// What the peer page and the peer downloads both show of one peer: its client
// view (the peer's profile, with the server's DNS) and the configuration name
// that its file names are made from.
#pragma once
#include <string>
#include <string_view>

#include "config/config.h"

namespace handlers {

// The client view of peer: the peer with the server's DNS as [Interface],
// the server as its one [Peer], allowing what the peer's reach allows
// (wgconf/profile.h), with the home networks and the board's DNS as the
// host has them now.
std::string ClientConf(const config::Config& c, config::WgPeer peer);

// The file-name stem of a peer name: spaces and asterisks become "-", every
// character but ASCII letters, digits, "-" and "_" goes, letters in lower
// case ("Bob's iPhone *2" gives "bobs-iphone--2").
std::string ConfigName(std::string_view name);

}  // namespace handlers
