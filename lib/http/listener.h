// The accept loop both servers share: the listening socket, a slot for each
// new connection (one turned away is answered by RefusedConnections), and
// the connection handed on with its slot. Internal to the server.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "lib/http/server.h"
#include "lib/http/slots.h"

namespace lib::http::detail {

struct Accepted {
  std::shared_ptr<boost::asio::io_context> io;  // the socket's, kept alive by its connection
  boost::asio::ip::tcp::socket socket;
  ConnectionSlots::Id slot;
  std::string remoteAddr;  // "ip:port"
  std::shared_ptr<ConnectionSlots> slots;
};

// A socket bound and listening on dest, not yet accepting.
struct Bound {
  std::shared_ptr<boost::asio::io_context> io;
  boost::asio::ip::tcp::acceptor acceptor;
  std::string dest;
};
// The socket, or why it cannot listen ("listen tcp 0.0.0.0:8000: bind:
// address already in use").
lib::Result<Bound> Bind(std::string_view dest);

// Accepts on bound and hands every connection given a slot to start, on the
// loop's own thread; one refused is sent refusal and drained. Returns why
// it stopped accepting (see ListenAndServe).
lib::Error AcceptLoop(Bound bound, const ServerOptions& options, std::string_view refusal,
                       const std::function<void(Accepted)>& start);
// Bind, then AcceptLoop; or why it cannot listen.
lib::Error AcceptLoop(std::string_view dest, const ServerOptions& options, std::string_view refusal,
                       const std::function<void(Accepted)>& start);

}  // namespace lib::http::detail
