#include "lib/http/server.h"

#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <optional>

#include "lib/http/refused.h"
#include "lib/http/slots.h"
#include "lib/http/timed_socket.h"
#include "lib/http/url.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace lib::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Connection {
  // The I/O context the socket belongs to: kept alive by every connection,
  // so it outlives the accept loop that made it. Declared first, destroyed last.
  std::shared_ptr<asio::io_context> io;
  TimedSocket stream;
  ConnectionSlots::Id slot;  // this connection's, in slots
  std::string remoteAddr;    // "ip:port" of the peer, as every request reports it
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<ConnectionSlots> slots;
  ServerOptions options;
  size_t served = 0;  // responses sent
};

// Time allowed to move size bytes at the slowest rate accepted.
ServerOptions::ms AtMinRate(const ServerOptions& o, uint64_t size) {
  uint64_t rate = std::max<uint64_t>(o.minRate, 1);
  return ServerOptions::ms(size * 1000 / rate);
}

// A response that could not come from a handler: the request was unreadable.
void SendPlain(Connection& c, int status, std::string_view text) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = fmt::format("{} {}", status, text);
  res.prepare_payload();
  c.stream.Within(c.options.writeTimeout);
  beast::error_code ec;
  bhttp::write(c.stream, res, ec);
}

Request MakeRequest(bhttp::request<bhttp::string_body>&& in, const std::string& remoteAddr) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  r.version = static_cast<int>(in.version());
  for (const auto& f : in) r.header.Add(f.name_string(), f.value());
  r.body = std::move(in.body());
  r.remoteAddr = remoteAddr;
  return r;
}

// Writes what the handler produced; false when the connection is to close.
bool Send(Connection& c, const ResponseWriter& w, bool head, bool keepAlive) {
  bhttp::response<bhttp::span_body<const char>> res{static_cast<bhttp::status>(w.status()), 11};
  for (const auto& [k, v] : w.sentHeader().Fields()) res.insert(k, v);
  res.set(bhttp::field::date, HttpDate(std::time(nullptr)));
  std::string_view body = w.body();
  res.body() = {body.data(), body.size()};
  // A 304 has no content and may claim no length but the file's own.
  if (w.status() != 304) res.content_length(body.size());
  res.keep_alive(keepAlive);
  c.stream.Within(c.options.writeTimeout + AtMinRate(c.options, head ? 0 : body.size()));
  beast::error_code ec;
  if (head) {
    bhttp::response_serializer<bhttp::span_body<const char>> sr{res};
    bhttp::write_header(c.stream, sr, ec);
  } else {
    bhttp::write(c.stream, res, ec);
  }
  return !ec && keepAlive;
}

// Runs the handler; false when it threw (logged) and the connection is to close.
bool Dispatch(const Connection& c, Request& r, ResponseWriter& w) {
  try {
    (*c.handler)(w, r);
    return true;
  } catch (const std::exception& e) {
    lib::log::Printf("http: panic serving {}: {}", r.remoteAddr, e.what());
  } catch (...) {
    lib::log::Printf("http: panic serving {}: unknown error", r.remoteAddr);
  }
  return false;
}

// Answers a request that could not be read, when there is anyone to answer.
void Refuse(Connection& c, const beast::error_code& ec, bool gotSome) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    SendPlain(c, 431, "Request Header Fields Too Large");
  } else if (ec == bhttp::error::body_limit) {
    SendPlain(c, 413, "Request Entity Too Large");
  } else if (ec == asio::error::timed_out) {
    if (gotSome) SendPlain(c, 408, "Request Timeout");  // an idle connection just closes
  } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
             ec != asio::error::connection_reset) {
    SendPlain(c, 400, "Bad Request");
  }
}

// Reads one request into parser, answering "100 Continue" when asked to, each
// part within its deadline; an oversized, malformed or late request is
// answered here. False when the connection is to close.
bool ReadRequest(Connection& c, beast::flat_buffer& buffer,
                 bhttp::request_parser<bhttp::string_body>& parser) {
  const ServerOptions& o = c.options;
  parser.header_limit(static_cast<std::uint32_t>(o.headerLimit));
  parser.body_limit(o.bodyLimit);
  beast::error_code ec;
  if (buffer.size() == 0) {
    // Idle until the request's first byte: a new connection briefly, a kept
    // one longer. Either may be closed meanwhile to make room; it ends then
    // without a word, as it does when nothing comes.
    if (c.served > 0) c.slots->Idle(c.slot);
    bool readable = c.stream.AwaitReadable(c.served == 0 ? o.firstByteTimeout : o.idleTimeout, ec);
    if (!c.slots->Header(c.slot) || !readable) return false;
  } else if (!c.slots->Header(c.slot)) {  // the next request has begun already
    return false;
  }
  c.stream.Within(o.headerTimeout);
  bhttp::read_header(c.stream, buffer, parser, ec);
  // A header cut short by a shutdown to make room gets no answer.
  if (!c.slots->Busy(c.slot)) return false;
  if (!ec && lib::text::LowerASCII(std::string(parser.get()[bhttp::field::expect])) == "100-continue") {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
    c.stream.Within(o.writeTimeout);
    bhttp::write(c.stream, cont, ec);
  }
  if (!ec) {
    // A chunked body has no size ahead: it is given the time of the largest one.
    c.stream.Within(o.bodyTimeout + AtMinRate(o, parser.content_length().value_or(o.bodyLimit)));
    bhttp::read(c.stream, buffer, parser, ec);
  }
  if (!ec) return true;
  Refuse(c, ec, parser.got_some() || buffer.size() > 0);
  return false;
}

// A request that may carry a body but says nothing of its length: whatever
// follows it cannot be told from a next request, so the connection ends.
bool UnframedBody(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& req = parser.get();
  if (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head) return false;
  return !parser.content_length() && !parser.chunked();
}

// Serves one request; false when the connection is to close.
bool ServeOne(Connection& c, beast::flat_buffer& buffer) {
  bhttp::request_parser<bhttp::string_body> parser;
  if (!ReadRequest(c, buffer, parser)) return false;
  bool head = parser.get().method() == bhttp::verb::head;
  bool keepAlive = parser.get().keep_alive() && !UnframedBody(parser);
  Request r = MakeRequest(parser.release(), c.remoteAddr);
  auto target = ParseTarget(r.target);
  if (!target) {
    SendPlain(c, 400, "Bad Request");
    return false;
  }
  r.path = std::move(target->path);
  r.rawQuery = std::move(target->rawQuery);
  ResponseWriter w;
  bool more = Dispatch(c, r, w) && Send(c, w, head, keepAlive);
  ++c.served;
  return more;
}

// Serves requests until the connection is to close. Anything thrown outside
// a handler (a response the library refuses to write, memory running out)
// ends only this connection, logged.
void ServeRequests(Connection& c) {
  try {
    // Room for a whole header and what arrives with it, never more.
    beast::flat_buffer buffer(c.options.headerLimit + 8192);
    while (ServeOne(c, buffer)) {
    }
  } catch (const std::exception& e) {
    lib::log::Printf("http: connection from {} ended by an error: {}", c.remoteAddr, e.what());
  } catch (...) {
    lib::log::Printf("http: connection from {} ended by an unknown error", c.remoteAddr);
  }
}

void* ServeConnection(void* arg) {
  std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
  ServeRequests(*c);
  // The slot is free before the peer can see the end of the connection, and
  // given back before the socket closes (see ConnectionSlots::Give).
  c->slots->Give(c->slot);
  beast::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  return nullptr;
}

// Starts a detached thread with a small stack; false (slot given back, socket
// closed) when none can be made.
bool StartThread(std::unique_ptr<Connection> c) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, c->options.threadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  Connection* raw = c.release();
  int err = pthread_create(&tid, &attr, ServeConnection, raw);
  pthread_attr_destroy(&attr);
  if (err == 0) return true;
  raw->slots->Give(raw->slot);
  delete raw;
  lib::log::Printf("http: cannot start a connection thread: {}", std::strerror(err));
  return false;
}

std::string ErrorText(const beast::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The listening socket, or the error text.
std::expected<tcp::acceptor, std::string> Listen(asio::io_context& io, std::string_view dest) {
  if (dest.empty()) dest = ":80";  // no address at all: the HTTP port on every address
  size_t colon = dest.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fmt::format("listen tcp: address {}: missing port in address", dest));
  }
  std::string host(dest.substr(0, colon)), port(dest.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return std::unexpected(fmt::format("listen tcp: lookup {}: {}", host, ErrorText(ec)));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acceptor(io);
  auto fail = [&](const char* op) {
    return std::unexpected(fmt::format("listen tcp {}: {}: {}", dest, op, ErrorText(ec)));
  };
  if (acceptor.open(ep.protocol(), ec)) return fail("socket");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(ep, ec)) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  return acceptor;
}

// Accept failures that pass: the connection went away, or a signal came.
bool Transient(const beast::error_code& ec) {
  int v = ec.value();
  return v == ECONNABORTED || v == EINTR || v == EPROTO || v == EPERM;
}

// Out of descriptors or memory: wait for a connection to end before trying again.
bool Exhausted(const beast::error_code& ec) {
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

std::string ListenAndServe(std::string_view dest, Handler handler, ServerOptions options) {
  auto io = std::make_shared<asio::io_context>();
  auto acceptor = Listen(*io, dest);
  if (!acceptor) return acceptor.error();
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto slots = std::make_shared<ConnectionSlots>(options.maxConnections, options.maxPerSource,
                                                 options.headerGrace);
  RefusedConnections refused(options.refusedHeld, options.refusedLinger);
  bool exhausted = false;
  for (;;) {
    beast::error_code ec;
    tcp::endpoint peer;
    tcp::socket socket = acceptor->accept(peer, ec);
    if (ec && Exhausted(ec)) {
      // Logged once per spell; the backlog waits until a descriptor frees.
      if (!exhausted) {
        lib::log::Printf("http: Accept error: {}; waiting for a connection to end", ErrorText(ec));
      }
      exhausted = true;
      slots->WaitForRelease(std::chrono::milliseconds(100));
      continue;
    }
    if (ec && Transient(ec)) continue;
    if (ec) return fmt::format("accept tcp {}: {}", dest, ErrorText(ec));
    exhausted = false;
    std::string source = peer.address().to_string();
    ConnectionSlots::Id slot = slots->Take(source, socket.native_handle());
    if (slot == 0) {
      refused.Refuse(socket.release(ec));
      continue;
    }
    std::string remoteAddr = fmt::format("{}:{}", source, peer.port());
    StartThread(std::make_unique<Connection>(Connection{io, TimedSocket(std::move(socket)), slot,
        std::move(remoteAddr), shared, slots, options}));
  }
}

}  // namespace lib::http
