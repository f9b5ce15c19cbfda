// Refusal of requests for names this server does not answer to: a page whose
// own name was made to resolve to this server (DNS rebinding) still names
// itself in Host, and is answered "421 Misdirected Request" before any
// handler runs. Which names count is the caller's: a predicate on the name.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message.h"

namespace lib::http {

// The name part of a Host value ("Example.COM:8000", "[::1]:8000"): the port
// and an IPv6 literal's brackets removed, lower-cased, one trailing dot
// dropped. nullopt when the value is not host[:port] (empty, user info,
// characters no host name holds, a port that is not digits).
std::optional<std::string> HostName(std::string_view host);

// Whether name is a DNS host name: labels of 1 to 63 ASCII letters, digits
// and '-', none beginning or ending with '-', joined by dots, 253 bytes at
// most, no trailing dot.
bool IsHostName(std::string_view name);

// The host's name on the local link, for multicast DNS: its first label and
// ".local" ("board.example.org" gives "board.local"); empty when that label is.
std::string LocalLinkName(std::string_view hostName);

// Whether a name, as HostName gives it, is one of this server's.
using NamePredicate = std::function<bool(std::string_view name)>;

// Whether r is meant for this server: its one Host names a known name (an
// HTTP/1.1 request without Host is not). Browsers name the site in Host
// alone; an absolute-form target's authority is not looked at.
bool KnownHost(const Request& r, const NamePredicate& known);

// next behind KnownHost: other requests get "421 Misdirected Request".
Handler KnownHostOnly(NamePredicate known, Handler next);

}  // namespace lib::http
