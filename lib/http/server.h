// The HTTP/1.1 server: plain HTTP, one thread per connection with a small
// stack, keep-alive, HEAD answered without a body. Bounded against slow, idle
// and greedy clients: deadlines for a request's first byte, header and body,
// for the wait between requests and for the response; caps on open
// connections in all and per source address, where a full server makes room
// by closing the connection idle the longest; small limits on a request's
// header and body, where the body's may be chosen per request from its
// header. A handler that throws ends only its own connection.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "lib/http/message.h"

namespace lib::http {

// The largest body one request may carry, chosen once its header is in and
// before a byte of its body is read: given the request as its handler will
// get it, all but the body (what it puts in the request's context stays
// there for the handler).
using BodyLimit = std::function<size_t(Request&)>;

struct ServerOptions {
  using ms = std::chrono::milliseconds;
  size_t headerLimit = 16 * 1024;   // request line and header fields; past it 431
  size_t bodyLimit = 64 * 1024;     // larger bodies get 413 and the connection closes
  BodyLimit bodyLimitOf;            // when set, chooses each request's limit instead
  size_t threadStack = 256 * 1024;  // stack of each connection's thread
  // Open connections. A new one past the source's cap, or past the total
  // when no other can give way, is answered 503 and closed.
  size_t maxConnections = 256;
  size_t maxPerSource = 16;  // per source address: a sixteenth of the total
  // With every slot taken, an idle connection is closed for a new one (the
  // oldest of the address holding the most, see ConnectionSlots); failing
  // that, a header of the address holding the most, or the one whose header
  // has taken longest, past this.
  ms headerGrace{1000};
  ms firstByteTimeout{2000};  // for the first byte of a new connection
  ms idleTimeout{60000};      // for the first byte of the next request on a kept-alive one
  ms headerTimeout{5000};     // from a request's first byte to the end of its header
  ms bodyTimeout{10000};      // for a body, plus its size at minRate
  ms writeTimeout{10000};     // for a response, plus its size at minRate
  size_t minRate = 16 * 1024;  // bytes per second a body or response is allowed
  // A refused connection is read and drained for this long at most before
  // it is closed, so that it ends with its 503 rather than a reset; so many
  // at most at once.
  ms refusedLinger{250};
  size_t refusedHeld = 64;
};

// Listens on dest ("host:port"; an empty host means every address) and serves
// every request with handler. Returns only when it cannot listen or stops
// accepting, with why: "listen tcp 0.0.0.0:8000: bind: address already in
// use". Connection threads may still run then (they keep what they use
// alive): a caller that ends the process must not return from main, but exit
// without running static destructors under them.
lib::Error ListenAndServe(std::string_view dest, Handler handler, ServerOptions options = {});

}  // namespace lib::http
