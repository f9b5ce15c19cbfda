/*
 * Opens a TCP listening socket and runs a blocking accept loop on the calling thread. Each
 * accepted connection asks for a slot; with one it is handed to the start callback, without one
 * its descriptor goes to RefusedConnections. Accept errors are sorted into passing, out of
 * resources and final, and only a final one ends the loop. Because start runs on the loop's
 * thread, no further connection is accepted until it returns.
 */
#include "lib/http/listener.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <chrono>

#include "lib/http/refused.h"
#include "lib/log/log.h"

namespace lib::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string ErrorText(const boost::system::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The listening socket, or why not.
lib::Result<tcp::acceptor> Listen(asio::io_context& io, std::string_view dest) {
  if (dest.empty()) dest = ":80";  // no address at all: the HTTP port on every address
  // The last colon separates the port, so the colons inside "[::1]:8000" stay with the host.
  size_t colon = dest.rfind(':');
  if (colon == std::string_view::npos) {
    return lib::Fail(fmt::format("listen tcp: address {}: missing port in address", dest));
  }
  std::string host(dest.substr(0, colon)), port(dest.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  // An empty host, as in ":8000", means every IPv4 address. The numeric_service flag refuses
  // service names such as "http" as a port.
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return lib::Fail(fmt::format("listen tcp: lookup {}: {}", host, ErrorText(ec)));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acceptor(io);
  // Captures ec by reference, so it reports the error of the call that has just failed.
  auto fail = [&](const char* op) {
    return lib::Fail(fmt::format("listen tcp {}: {}: {}", dest, op, ErrorText(ec)));
  };
  if (acceptor.open(ep.protocol(), ec)) return fail("socket");
  // Has to come before bind: it lets a restarted server take the port while old connections are
  // still in TIME_WAIT. Failure here is not fatal, and bind overwrites ec.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(ep, ec)) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  return acceptor;
}

// Accept failures that pass: the connection went away, or a signal came.
bool Transient(const boost::system::error_code& ec) {
  int v = ec.value();
  return v == ECONNABORTED || v == EINTR || v == EPROTO || v == EPERM;
}

// Out of descriptors or memory: wait for a connection to end before trying again.
bool Exhausted(const boost::system::error_code& ec) {
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

lib::Result<Bound> Bind(std::string_view dest) {
  auto io = std::make_shared<asio::io_context>();
  auto acceptor = Listen(*io, dest);
  if (!acceptor) return lib::Fail(acceptor.error());
  // The acceptor refers to *io, so the two travel together; Bound declares io first and therefore
  // destroys it last.
  return Bound{std::move(io), std::move(*acceptor), std::string(dest)};
}

lib::Error AcceptLoop(std::string_view dest, const ServerOptions& options, std::string_view refusal,
                       const std::function<void(Accepted)>& start) {
  auto bound = Bind(dest);
  if (!bound) return bound.error();
  return AcceptLoop(std::move(*bound), options, refusal, start);
}

lib::Error AcceptLoop(Bound bound, const ServerOptions& options, std::string_view refusal,
                       const std::function<void(Accepted)>& start) {
  // Shared with every accepted connection, which may outlive this loop.
  auto slots = std::make_shared<ConnectionSlots>(options.maxConnections, options.maxPerSource,
                                                 options.headerGrace);
  RefusedConnections refused(options.refusedHeld, options.refusedLinger, refusal);
  bool exhausted = false;
  for (;;) {
    boost::system::error_code ec;
    tcp::endpoint peer;
    tcp::socket socket = bound.acceptor.accept(peer, ec);
    if (ec && Exhausted(ec)) {
      // Logged once per spell; the backlog waits until a descriptor frees.
      if (!exhausted) {
        lib::log::Printf("http: Accept error: {}; waiting for a connection to end", ErrorText(ec));
      }
      exhausted = true;
      // The pending connection stays in the backlog, so without a pause accept would fail again at
      // once and the loop would spin.
      slots->WaitForRelease(std::chrono::milliseconds(100));
      continue;
    }
    // Leaves exhausted as it is, so a passing failure in the middle of a spell does not cause a
    // second log line.
    if (ec && Transient(ec)) continue;
    if (ec) return lib::Error{fmt::format("accept tcp {}: {}", bound.dest, ErrorText(ec))};
    exhausted = false;
    std::string source = peer.address().to_string();
    ConnectionSlots::Id slot = slots->Take(source, socket.native_handle());
    if (slot == 0) {
      // release gives up ownership of the descriptor; otherwise the socket's destructor would
      // close it while the refusal is being sent.
      refused.Refuse(socket.release(ec));
      continue;
    }
    // An IPv6 source gets no brackets ("::1:5000"); Request::RemoteIP cuts at the last colon and
    // still finds "::1".
    std::string remoteAddr = fmt::format("{}:{}", source, peer.port());
    start(Accepted{bound.io, std::move(socket), slot, std::move(remoteAddr), slots});
  }
}

}  // namespace lib::http::detail
