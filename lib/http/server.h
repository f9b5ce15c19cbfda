// The HTTP/1.1 server: plain HTTP, one thread per connection with a small
// stack, keep-alive, HEAD answered without a body, a bound on the size of a
// request's header and body. A handler that throws ends only its own
// connection. No read, write or idle time limits.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/http/message.h"

namespace lib::http {

struct ServerOptions {
  size_t headerLimit = 64 * 1024;   // request line and header fields
  size_t bodyLimit = 1024 * 1024;   // larger bodies get 413 and the connection closes
  size_t threadStack = 256 * 1024;  // stack of each connection's thread
};

// Listens on dest ("host:port"; an empty host means every address) and serves
// every request with handler. Returns only when it cannot listen or stops
// accepting: the error text, in the form "listen tcp 0.0.0.0:8000: bind:
// address already in use".
std::string ListenAndServe(std::string_view dest, Handler handler, ServerOptions options = {});

}  // namespace lib::http
