// The HTTP/1.1 server: plain HTTP, one thread per connection with a small
// stack, keep-alive, HEAD answered without a body. Bounded against slow, idle
// and greedy clients: deadlines for a request's header and body, for the wait
// between requests and for the response; caps on open connections in all and
// per source address; small limits on a request's header and body. A handler
// that throws ends only its own connection.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/http/message.h"

namespace lib::http {

struct ServerOptions {
  using ms = std::chrono::milliseconds;
  size_t headerLimit = 16 * 1024;   // request line and header fields; past it 431
  size_t bodyLimit = 64 * 1024;     // larger bodies get 413 and the connection closes
  size_t threadStack = 256 * 1024;  // stack of each connection's thread
  // Open connections; past either cap a new one is answered 503 and closed at once.
  size_t maxConnections = 256;
  size_t maxPerSource = 32;  // per source address
  ms idleTimeout{60000};     // for the first byte of a request, new or kept-alive connection
  ms headerTimeout{5000};    // from a request's first byte to the end of its header
  ms bodyTimeout{10000};     // for a body, plus its size at minRate
  ms writeTimeout{10000};    // for a response, plus its size at minRate
  size_t minRate = 16 * 1024;  // bytes per second a body or response is allowed
};

// Listens on dest ("host:port"; an empty host means every address) and serves
// every request with handler. Returns only when it cannot listen or stops
// accepting: the error text, in the form "listen tcp 0.0.0.0:8000: bind:
// address already in use".
std::string ListenAndServe(std::string_view dest, Handler handler, ServerOptions options = {});

}  // namespace lib::http
