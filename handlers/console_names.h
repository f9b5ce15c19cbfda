// The names this console answers to, against which every request's Host is
// checked before routing (lib/http/host.h): any address of the host's own
// (its interfaces', the loopback range, the listen address), "localhost", the
// host's name and "<name>.local", and the server's public name from the
// configuration. The host's name and addresses are read again every few
// seconds, so an address newly given by DHCP counts without a restart.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/host.h"

namespace handlers {

// The host's own names as read at one moment.
struct OwnNames {
  std::string hostName;                // as the kernel holds it
  std::vector<std::string> addresses;  // of every interface, IPv4 and IPv6
};

// Whether name (lower-case, no port or brackets, as lib::http::HostName gives
// it) names this console: an address of own's or of the loopback range,
// "localhost", own's host name or its first label with ".local", or the host
// of listen (HttpListen) or publicName (the server's public name or address).
bool IsConsoleName(std::string_view name, const OwnNames& own, std::string_view listen,
                   std::string_view publicName);

// The predicate the server checks Host with, for a console listening on
// listen: the host's names read at most every few seconds, the public name
// read from the configuration only when no other name matched.
lib::http::NamePredicate ConsoleNames(std::string listen);

}  // namespace handlers
