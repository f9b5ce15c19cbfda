#include "lib/http/server.h"

#include <pthread.h>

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
#include <thread>

#include "lib/http/url.h"
#include "lib/log/log.h"

namespace lib::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Connection {
  tcp::socket socket;
  std::shared_ptr<const Handler> handler;
  ServerOptions options;
};

// A response that could not come from a handler: the request was unreadable.
void SendPlain(tcp::socket& socket, int status, std::string_view text) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = fmt::format("{} {}", status, text);
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(socket, res, ec);
}

Request MakeRequest(bhttp::request<bhttp::string_body>&& in, const tcp::socket& socket) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  for (const auto& f : in) r.header.Add(f.name_string(), f.value());
  r.body = std::move(in.body());
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) r.remoteAddr = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  return r;
}

// Writes what the handler produced; false when the connection is to close.
bool Send(tcp::socket& socket, const ResponseWriter& w, bool head, bool keepAlive) {
  bhttp::response<bhttp::span_body<const char>> res{static_cast<bhttp::status>(w.status()), 11};
  for (const auto& [k, v] : w.sentHeader().Fields()) res.insert(k, v);
  res.set(bhttp::field::date, HttpDate(std::time(nullptr)));
  std::string_view body = w.body();
  res.body() = {body.data(), body.size()};
  res.content_length(body.size());
  res.keep_alive(keepAlive);
  beast::error_code ec;
  if (head) {
    bhttp::response_serializer<bhttp::span_body<const char>> sr{res};
    bhttp::write_header(socket, sr, ec);
  } else {
    bhttp::write(socket, res, ec);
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

// Reads one request into parser, answering "100 Continue" when asked to; an
// oversized or malformed request is answered here. False when the connection
// is to close.
bool ReadRequest(Connection& c, beast::flat_buffer& buffer,
                 bhttp::request_parser<bhttp::string_body>& parser) {
  parser.header_limit(static_cast<std::uint32_t>(c.options.headerLimit));
  parser.body_limit(c.options.bodyLimit);
  beast::error_code ec;
  bhttp::read_header(c.socket, buffer, parser, ec);
  if (!ec && Lower(std::string(parser.get()[bhttp::field::expect])) == "100-continue") {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
    bhttp::write(c.socket, cont, ec);
  }
  if (!ec) bhttp::read(c.socket, buffer, parser, ec);
  if (!ec) return true;
  if (ec == bhttp::error::header_limit) {
    SendPlain(c.socket, 431, "Request Header Fields Too Large");
  } else if (ec == bhttp::error::body_limit) {
    SendPlain(c.socket, 413, "Request Entity Too Large");
  } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
             ec != asio::error::connection_reset) {
    SendPlain(c.socket, 400, "Bad Request");
  }
  return false;
}

// Serves one request; false when the connection is to close.
bool ServeOne(Connection& c, beast::flat_buffer& buffer) {
  bhttp::request_parser<bhttp::string_body> parser;
  if (!ReadRequest(c, buffer, parser)) return false;
  bool head = parser.get().method() == bhttp::verb::head;
  bool keepAlive = parser.get().keep_alive();
  Request r = MakeRequest(parser.release(), c.socket);
  auto target = ParseTarget(r.target);
  if (!target) {
    SendPlain(c.socket, 400, "Bad Request");
    return false;
  }
  r.path = std::move(target->path);
  r.rawQuery = std::move(target->rawQuery);
  ResponseWriter w;
  return Dispatch(c, r, w) && Send(c.socket, w, head, keepAlive);
}

void* ServeConnection(void* arg) {
  std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
  beast::flat_buffer buffer;
  while (ServeOne(*c, buffer)) {
  }
  beast::error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  return nullptr;
}

// Starts a detached thread with a small stack; false (socket closed) when none can be made.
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

bool Temporary(const beast::error_code& ec) {
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
         v == EINTR || v == EPROTO || v == EPERM;
}

}  // namespace

std::string ListenAndServe(std::string_view dest, Handler handler, ServerOptions options) {
  asio::io_context io;
  auto acceptor = Listen(io, dest);
  if (!acceptor) return acceptor.error();
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = acceptor->accept(ec);
    if (ec && Temporary(ec)) {
      delay = std::min(std::max(delay * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      lib::log::Printf("http: Accept error: {}; retrying in {}ms", ErrorText(ec), delay.count());
      std::this_thread::sleep_for(delay);
      continue;
    }
    if (ec) return fmt::format("accept tcp {}: {}", dest, ErrorText(ec));
    delay = std::chrono::milliseconds(0);
    StartThread(std::make_unique<Connection>(Connection{std::move(socket), shared, options}));
  }
}

}  // namespace lib::http
