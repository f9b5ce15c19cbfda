#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <exception>
#include <memory>

#include "lib/http/connection.h"
#include "lib/http/listener.h"
#include "lib/http/tls.h"

namespace lib::http {

namespace detail {
namespace {

namespace ssl = asio::ssl;

// A refused TLS client's answer: a fatal "internal_error" alert, which a
// client may be sent before any handshake.
constexpr char kAlert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x50};
constexpr std::string_view kTlsBusy(kAlert, sizeof kAlert);

// A TLS connection's stream: TLS over the socket under deadlines. Holds the
// context it began with for its whole life, whatever pair is in use later.
class TlsStream {
 public:
  static constexpr bool kTls = true;
  TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)), tls_(TimedSocket(std::move(socket)), *ctx_) {}
  TimedSocket& Timed() { return tls_.next_layer(); }
  ssl::stream<TimedSocket>& Io() { return tls_; }

  // The handshake, counted as a request's header: it must begin by the
  // first-byte deadline and end by the header deadline.
  bool Open(const ServerOptions& o, ConnectionSlots& slots, ConnectionSlots::Id id) {
    beast::error_code ec;
    bool readable = Timed().AwaitReadable(o.firstByteTimeout, ec);
    if (!slots.Header(id) || !readable) return false;
    Timed().Within(o.headerTimeout);
    tls_.handshake(ssl::stream_base::server, ec);
    slots.Idle(id);
    return !ec;
  }

  // Reads the request's first bytes into buffer: what came may wait inside
  // TLS already, where a wait on the socket would not see it.
  bool AwaitRequest(ServerOptions::ms span, beast::flat_buffer& buffer, beast::error_code& ec) {
    Timed().Within(span);
    size_t room = std::min<size_t>(4096, buffer.max_size() - buffer.size());
    size_t n = tls_.read_some(buffer.prepare(room), ec);
    buffer.commit(n);
    return n > 0;
  }

  // Says close_notify when the socket takes it at once; waits for no answer.
  void End() {
    beast::error_code ec;
    Timed().Within(ServerOptions::ms(0));
    tls_.shutdown(ec);
    Timed().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

 private:
  std::shared_ptr<ssl::context> ctx_;  // before tls_, which uses it
  ssl::stream<TimedSocket> tls_;
};

using TlsConnection = Connection<TlsStream>;

// The connection on a thread of its own with the pair in use now; closed
// (its slot given back) when there is none or its TLS state cannot be made.
void StartTls(Accepted a, const std::shared_ptr<const Handler>& handler, const ServerOptions& options,
              const TlsCredentials& creds) {
  auto ctx = creds.Context();
  std::unique_ptr<TlsConnection> c;
  if (ctx) {
    try {
      c.reset(new TlsConnection{a.io, TlsStream(std::move(a.socket), std::move(ctx)), a.slot,
                                std::move(a.remoteAddr), handler, a.slots, options});
    } catch (const std::exception& e) {
      LogEnded(a.remoteAddr, e.what());
    }
  }
  if (c) return Start(std::move(c));
  a.slots->Give(a.slot);
}

}  // namespace
}  // namespace detail

BoundSocket::BoundSocket(std::unique_ptr<detail::Bound> bound) : bound_(std::move(bound)) {}
BoundSocket::BoundSocket(BoundSocket&&) noexcept = default;
BoundSocket& BoundSocket::operator=(BoundSocket&&) noexcept = default;
BoundSocket::~BoundSocket() = default;

lib::Result<BoundSocket> BindTcp(std::string_view dest) {
  auto bound = detail::Bind(dest);
  if (!bound) return lib::Fail(bound.error());
  return BoundSocket(std::make_unique<detail::Bound>(std::move(*bound)));
}

lib::Error ServeTls(BoundSocket socket, Handler handler, std::shared_ptr<TlsCredentials> creds,
                    ServerOptions options) {
  if (!creds) creds = std::make_shared<TlsCredentials>();
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return detail::AcceptLoop(std::move(*socket.bound_), options, detail::kTlsBusy, [&](detail::Accepted a) {
    detail::StartTls(std::move(a), shared, options, *creds);
  });
}

lib::Error ListenAndServeTls(std::string_view dest, Handler handler, std::shared_ptr<TlsCredentials> creds,
                             ServerOptions options) {
  auto socket = BindTcp(dest);
  if (!socket) return socket.error();
  return ServeTls(std::move(*socket), std::move(handler), std::move(creds), options);
}

}  // namespace lib::http
