// One connection's life, the same for plain HTTP and for TLS: its opening,
// its requests read under their deadlines and handed to the handler, the
// answers written, and its slot given back at the end, on a thread of its
// own with a small stack. What differs is the connection's Stream:
//   TimedSocket& Timed()        the socket under deadlines
//   Io()                        the stream Boost.Beast reads and writes
//   bool Open(options, slots, id)            before the first request (TLS: the handshake)
//   bool AwaitRequest(span, buffer, ec)      waits for a request's first bytes
//   void End()                               after the slot is given back
//   static constexpr bool kTls  whether requests arrive encrypted
// Internal to the server; handlers never see it.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message.h"
#include "lib/http/server.h"
#include "lib/http/slots.h"
#include "lib/http/timed_socket.h"
#include "lib/http/url.h"

namespace lib::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using RequestParser = bhttp::request_parser<bhttp::string_body>;

template <class Stream>
struct Connection {
  // The I/O context the socket belongs to: kept alive by every connection,
  // so it outlives the accept loop that made it. Declared first, destroyed last.
  std::shared_ptr<asio::io_context> io;
  Stream stream;
  ConnectionSlots::Id slot;  // this connection's, in slots
  std::string remoteAddr;    // "ip:port" of the peer, as every request reports it
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<ConnectionSlots> slots;
  ServerOptions options;
  size_t served = 0;  // responses sent
};

// The plain connection's stream: the socket itself.
class PlainStream {
 public:
  static constexpr bool kTls = false;
  explicit PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  TimedSocket& Timed() { return socket_; }
  TimedSocket& Io() { return socket_; }
  bool Open(const ServerOptions&, ConnectionSlots&, ConnectionSlots::Id) { return true; }
  bool AwaitRequest(ServerOptions::ms span, beast::flat_buffer&, beast::error_code& ec) {
    return socket_.AwaitReadable(span, ec);
  }
  void End();

 private:
  TimedSocket socket_;
};

// The Date header's value for now. Made once a second per connection thread:
// the C library converts times under one process-wide lock.
const std::string& DateNow();
// Time allowed to move size bytes at the slowest rate accepted.
ServerOptions::ms AtMinRate(const ServerOptions& o, uint64_t size);
// The handler's view of a request whose header is in, its body still to come;
// nullopt when its target does not parse.
std::optional<Request> RequestHead(const bhttp::request<bhttp::string_body>& in, const std::string& remoteAddr,
                                   bool tls);
// Whether the request asks for "100 Continue".
bool ExpectsContinue(const RequestParser& parser);
// A request that may carry a body but says nothing of its length: whatever
// follows it cannot be told from a next request, so the connection ends.
bool UnframedBody(const RequestParser& parser);
// Runs the handler; false when it threw (logged) and the connection is to close.
bool Dispatch(const Handler& handler, Request& r, ResponseWriter& w);
// Which answer, if any, a request that could not be read gets: its status
// (0 for none) and text.
std::pair<int, std::string_view> Refusal(const beast::error_code& ec, bool gotSome);
void LogEnded(const std::string& remoteAddr, const char* what);
// Runs fn(arg) on a detached thread with a stack of stack bytes; false
// (logged) when none can be made.
bool StartDetached(size_t stack, void* (*fn)(void*), void* arg);

// A response that could not come from a handler: the request was unreadable.
template <class S>
void SendPlain(Connection<S>& c, int status, std::string_view text) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(status) + " " + std::string(text);
  res.prepare_payload();
  c.stream.Timed().Within(c.options.writeTimeout);
  beast::error_code ec;
  bhttp::write(c.stream.Io(), res, ec);
}

// Writes what the handler produced; false when the connection is to close.
template <class S>
bool Send(Connection<S>& c, const ResponseWriter& w, bool head, bool keepAlive) {
  bhttp::response<bhttp::span_body<const char>> res{static_cast<bhttp::status>(w.status()), 11};
  for (const auto& [k, v] : w.sentHeader().Fields()) res.insert(k, v);
  res.set(bhttp::field::date, DateNow());
  std::string_view body = w.body();
  res.body() = {body.data(), body.size()};
  // A 304 has no content and may claim no length but the file's own.
  if (w.status() != 304) res.content_length(body.size());
  res.keep_alive(keepAlive);
  c.stream.Timed().Within(c.options.writeTimeout + AtMinRate(c.options, head ? 0 : body.size()));
  beast::error_code ec;
  if (head) {
    bhttp::response_serializer<bhttp::span_body<const char>> sr{res};
    bhttp::write_header(c.stream.Io(), sr, ec);
  } else {
    bhttp::write(c.stream.Io(), res, ec);
  }
  return !ec && keepAlive;
}

// Reads one request into parser and r (its header, then its body within the
// limit chosen for it), answering "100 Continue" when asked to, each part
// within its deadline; an oversized, malformed or late request is answered
// here. False when the connection is to close.
template <class S>
bool ReadRequest(Connection<S>& c, beast::flat_buffer& buffer, RequestParser& parser, Request& r) {
  const ServerOptions& o = c.options;
  parser.header_limit(static_cast<std::uint32_t>(o.headerLimit));
  parser.body_limit(boost::none);  // chosen from the header, before any of the body is parsed
  beast::error_code ec;
  if (buffer.size() == 0) {
    // Idle until the request's first byte: a new connection briefly, a kept
    // one longer. Either may be closed meanwhile to make room; it ends then
    // without a word, as it does when nothing comes.
    if (c.served > 0) c.slots->Idle(c.slot);
    bool readable = c.stream.AwaitRequest(c.served == 0 ? o.firstByteTimeout : o.idleTimeout, buffer, ec);
    if (!c.slots->Header(c.slot) || !readable) return false;
  } else if (!c.slots->Header(c.slot)) {  // the next request has begun already
    return false;
  }
  c.stream.Timed().Within(o.headerTimeout);
  bhttp::read_header(c.stream.Io(), buffer, parser, ec);
  // A header cut short by a shutdown to make room gets no answer.
  if (!c.slots->Busy(c.slot)) return false;
  if (!ec) {
    auto head = RequestHead(parser.get(), c.remoteAddr, S::kTls);
    if (!head) {
      SendPlain(c, 400, "Bad Request");
      return false;
    }
    r = std::move(*head);
    size_t limit = o.bodyLimitOf ? o.bodyLimitOf(r) : o.bodyLimit;
    if (parser.content_length().value_or(0) > limit) ec = bhttp::error::body_limit;
    parser.body_limit(limit);
    if (!ec && ExpectsContinue(parser)) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      c.stream.Timed().Within(o.writeTimeout);
      bhttp::write(c.stream.Io(), cont, ec);
    }
    if (!ec) {
      // A chunked body has no size ahead: it is given the time of the largest one.
      c.stream.Timed().Within(o.bodyTimeout + AtMinRate(o, parser.content_length().value_or(limit)));
      bhttp::read(c.stream.Io(), buffer, parser, ec);
    }
  }
  if (!ec) {
    r.body = std::move(parser.get().body());
    return true;
  }
  auto [status, text] = Refusal(ec, parser.got_some() || buffer.size() > 0);
  if (status != 0) SendPlain(c, status, text);
  return false;
}

// Serves one request; false when the connection is to close.
template <class S>
bool ServeOne(Connection<S>& c, beast::flat_buffer& buffer) {
  RequestParser parser;
  Request r;
  if (!ReadRequest(c, buffer, parser, r)) return false;
  bool head = parser.get().method() == bhttp::verb::head;
  bool keepAlive = parser.get().keep_alive() && !UnframedBody(parser);
  ResponseWriter w;
  bool more = Dispatch(*c.handler, r, w) && Send(c, w, head, keepAlive);
  ++c.served;
  return more;
}

// Opens the connection and serves requests until it is to close. Anything
// thrown outside a handler (a response the library refuses to write, memory
// running out) ends only this connection, logged.
template <class S>
void ServeRequests(Connection<S>& c) {
  try {
    if (!c.stream.Open(c.options, *c.slots, c.slot)) return;
    // Room for a whole header and what arrives with it, never more.
    beast::flat_buffer buffer(c.options.headerLimit + 8192);
    while (ServeOne(c, buffer)) {
    }
  } catch (const std::exception& e) {
    LogEnded(c.remoteAddr, e.what());
  } catch (...) {
    LogEnded(c.remoteAddr, nullptr);
  }
}

template <class S>
void* ServeConnection(void* arg) {
  std::unique_ptr<Connection<S>> c(static_cast<Connection<S>*>(arg));
  ServeRequests(*c);
  // The slot is free before the peer can see the end of the connection, and
  // given back before the socket closes (see ConnectionSlots::Give).
  c->slots->Give(c->slot);
  c->stream.End();
  return nullptr;
}

// Serves c on a thread of its own; when none can be made, its slot is given
// back and its socket closed.
template <class S>
void Start(std::unique_ptr<Connection<S>> c) {
  Connection<S>* raw = c.release();
  if (StartDetached(raw->options.threadStack, ServeConnection<S>, raw)) return;
  raw->slots->Give(raw->slot);
  delete raw;
}

}  // namespace lib::http::detail
