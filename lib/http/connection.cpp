#include "lib/http/connection.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "lib/log/log.h"
#include "lib/text/text.h"

namespace lib::http::detail {

void PlainStream::End() {
  beast::error_code ec;
  // Passing ec keeps a failed shutdown from throwing: ServeConnection calls this outside any try
  // block, so an exception would end the process.
  socket_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

const std::string& DateNow() {
  thread_local std::time_t made = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != made) text = HttpDate(now), made = now;
  return text;
}

ServerOptions::ms AtMinRate(const ServerOptions& o, uint64_t size) {
  // At least 1, so a minRate of 0 cannot divide by zero. At rate 1000, 5000 bytes get 5000 ms.
  uint64_t rate = std::max<uint64_t>(o.minRate, 1);
  return ServerOptions::ms(size * 1000 / rate);
}

std::optional<Request> RequestHead(const bhttp::request<bhttp::string_body>& in, const std::string& remoteAddr,
                                   bool tls) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  auto target = ParseTarget(r.target);
  if (!target) return std::nullopt;
  r.path = std::move(target->path);
  r.rawQuery = std::move(target->rawQuery);
  r.version = static_cast<int>(in.version());
  for (const auto& f : in) r.header.Add(f.name_string(), f.value());
  r.remoteAddr = remoteAddr;
  r.tls = tls;
  return r;
}

bool ExpectsContinue(const RequestParser& parser) {
  return lib::text::LowerASCII(std::string(parser.get()[bhttp::field::expect])) == "100-continue";
}

bool UnframedBody(const RequestParser& parser) {
  const auto& req = parser.get();
  if (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head) return false;
  return !parser.content_length() && !parser.chunked();
}

bool Dispatch(const Handler& handler, Request& r, ResponseWriter& w) {
  try {
    handler(w, r);
    return true;
  } catch (const std::exception& e) {
    lib::log::Printf("http: panic serving {}: {}", r.remoteAddr, e.what());
  } catch (...) {
    lib::log::Printf("http: panic serving {}: unknown error", r.remoteAddr);
  }
  return false;
}

std::pair<int, std::string_view> Refusal(const beast::error_code& ec, bool gotSome) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return {431, "Request Header Fields Too Large"};
  }
  if (ec == bhttp::error::body_limit) return {413, "Request Entity Too Large"};
  if (ec == asio::error::timed_out) {
    if (gotSome) return {408, "Request Timeout"};  // an idle connection just closes
    return {0, ""};
  }
  // A peer that closed or reset the connection gets no answer; other failures, such as a malformed
  // header, get 400.
  if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
      ec != asio::error::connection_reset) {
    return {400, "Bad Request"};
  }
  return {0, ""};
}

void LogEnded(const std::string& remoteAddr, const char* what) {
  if (what == nullptr) {
    lib::log::Printf("http: connection from {} ended by an unknown error", remoteAddr);
  } else {
    lib::log::Printf("http: connection from {} ended by an error: {}", remoteAddr, what);
  }
}

bool StartDetached(size_t stack, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int err = pthread_create(&tid, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  // On false, arg still belongs to the caller, and Start then frees it.
  if (err == 0) return true;
  lib::log::Printf("http: cannot start a connection thread: {}", std::strerror(err));
  return false;
}

}  // namespace lib::http::detail
