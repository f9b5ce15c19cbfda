// The reach choice and the home networks as the server and peer pages take
// and show them: the checks of the typed values, the list the server page
// shows (stored, else detected), and what a page says when a full tunnel has
// no DNS server to give its peers.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/net/reach.h"
#include "lib/template/value.h"

namespace handlers {

// "tunnel", "home", "all" or "custom".
std::string CheckReach(std::string_view v);
// Networks or addresses with a prefix length, comma-separated.
std::string CheckHomeNetworks(std::string_view v);

// The home networks as the file keeps them: empty when they are the ones
// detected, in any order (so the list follows the board's way out), else
// canonical.
std::string StoredHomeNetworks(std::string_view typed, const std::vector<std::string>& detected);

// Whether something answers DNS on the board's tunnel address (asked only
// when a peer of reach r would need it, and only while that address is one
// of the board's own).
bool BoardAnswersDNSFor(const config::Config& c, net::Reach r);

// The sentence for a full tunnel without a DNS server; empty when there is one.
std::string DNSServerNeeded(const config::Config& c, net::Reach r);

// What the server page shows of the choice: "Reach" (the server's, custom
// when none is stored), "HomeNetworks" (stored, else detected), "Detected",
// "Uplink" and "DNSNeeded".
void SetReachData(lib::tmpl::Map& data, const config::Config& c);

}  // namespace handlers
