#include "lib/http/origin.h"

#include "lib/text/text.h"

namespace lib::http {
namespace {

bool SafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// The host[:port] of an absolute http(s) URL; empty when it is not one.
std::string_view Authority(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view name = url.substr(0, scheme);
  if (!lib::text::EqualFoldASCII(name, "http") && !lib::text::EqualFoldASCII(name, "https")) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return {};  // user info: never ours
  return rest;
}

}  // namespace

bool SameOrigin(const Request& r) {
  if (SafeMethod(r.method)) return true;
  std::string_view host = r.header.Get("Host");
  if (r.header.Has("Origin")) {
    // A page that sends no referrer makes the browser send "null" as the
    // origin of its own forms too; Fetch Metadata, which no page can set,
    // still says where the form was.
    if (r.header.Get("Origin") == "null") return r.header.Get("Sec-Fetch-Site") == "same-origin";
    std::string_view origin = Authority(r.header.Get("Origin"));
    return !host.empty() && !origin.empty() && lib::text::EqualFoldASCII(origin, host);
  }
  if (r.header.Has("Referer")) {
    std::string_view from = Authority(r.header.Get("Referer"));
    return !host.empty() && !from.empty() && lib::text::EqualFoldASCII(from, host);
  }
  return true;
}

Handler SameOriginOnly(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!SameOrigin(r)) return Error(w, "403 Forbidden: a form of another site cannot change this one", 403);
    next(w, r);
  };
}

}  // namespace lib::http
