/*
 * Sends plain HTTP requests to the same host name, path and query over HTTPS, and passes to the
 * next handler those that came over TLS, from loopback, or while no HTTPS port is known. The port
 * is asked for per request, so it may change while the server runs. ListenPort reads such a port
 * out of a listen address.
 */
#include <charconv>

#include "lib/http/host.h"
#include "lib/http/tls.h"

namespace lib::http {

namespace {

// The path and query of a target, in origin form: an absolute-form
// target's scheme and authority are dropped, never followed. Bytes no URL
// holds as they are get percent-escaped.
std::string PathAndQuery(std::string_view target) {
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    size_t start = scheme == std::string_view::npos ? target.size() : target.find_first_of("/?", scheme + 3);
    target = start == std::string_view::npos ? std::string_view() : target.substr(start);
  }
  std::string out = target.starts_with('/') ? "" : "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : target) {
    auto b = static_cast<unsigned char>(ch);
    // '%' passes unchanged, so escapes already in the target are not doubled. Byte 0xC3 becomes
    // "%C3".
    if (b > 0x20 && b < 0x7f && ch != '"' && ch != '<' && ch != '>' && ch != '\\') {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// https://name:port/path?query for r; "" when its Host gives no name.
std::string HttpsLocation(const Request& r, uint16_t port) {
  std::vector<std::string_view> hosts = r.header.Values("Host");
  if (hosts.size() != 1) return "";
  std::optional<std::string> name = HostName(hosts[0]);
  if (!name || name->empty()) return "";
  // HostName strips the brackets of an IPv6 literal, and a URL needs them back before a port can
  // follow.
  std::string authority = name->find(':') == std::string::npos ? *name : "[" + *name + "]";
  if (port != 443) authority += ":" + std::to_string(port);
  return "https://" + authority + PathAndQuery(r.target);
}

}  // namespace

uint16_t ListenPort(std::string_view dest) {
  size_t colon = dest.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = dest.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Requiring the parse to reach the end refuses "8000x"; 0 is free to mean failure.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

Handler RedirectToHttps(HttpsPort port, Handler next) {
  return [port = std::move(port), next = std::move(next)](ResponseWriter& w, Request& r) {
    uint16_t to = (r.tls || !port) ? 0 : port();
    if (to == 0 || IsLoopbackAddress(r.RemoteIP())) return next(w, r);
    std::string location = HttpsLocation(r, to);
    if (location.empty()) return Error(w, "400 Bad Request", 400);
    bool page = r.method == "GET" || r.method == "HEAD";
    // 307 makes the client repeat the same method and body, which a 302 does not promise for a
    // POST.
    Redirect(w, r, location, page ? 302 : 307);
  };
}

Handler RedirectToHttps(uint16_t port, Handler next) {
  return RedirectToHttps([port] { return port; }, std::move(next));
}

}  // namespace lib::http
