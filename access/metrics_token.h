// The bearer token of /metrics: 32 bytes from the system's random source,
// shown once when made and stored only as its SHA-256 (hex); a presented
// token is hashed and compared with the stored hash in constant time. The
// token is long and random, so one plain hash is enough: a slow password hash
// on every scrape would only tie up the board and the login's checks. Failed
// scrapes are throttled per source by a throttle of their own, apart from the
// login's.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "access/login_throttle.h"
#include "access/secret_token.h"

namespace gate {

// The token (shown once) and the hash the file keeps.
using MetricsToken = SecretToken;

// A new token and its hash.
inline MetricsToken NewMetricsToken() { return NewSecretToken(); }
// The hex SHA-256 of a token's text.
inline std::string MetricsTokenHash(std::string_view token) { return SecretHash(token); }

// The token of an Authorization header's value "Bearer <token>" (the scheme
// in any letter case, spaces around the token ignored); nullopt for any
// other value or an empty token.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// Whether token hashes to storedHash (hex, in either letter case). The
// comparison takes the same time wherever the two differ; a stored hash that
// is not 64 hex digits matches nothing.
bool MetricsTokenMatches(std::string_view token, std::string_view storedHash);

// The process's throttle of scrapes with a wrong or missing token.
LoginThrottle& MetricsThrottleOfProcess();

}  // namespace gate
