#include "lib/http/origin.h"

#include <cctype>

namespace lib::http {
namespace {

bool SafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The host[:port] of an absolute http(s) URL; empty when it is not one.
std::string_view Authority(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view name = url.substr(0, scheme);
  if (!EqualFold(name, "http") && !EqualFold(name, "https")) return {};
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
    std::string_view origin = Authority(r.header.Get("Origin"));
    return !host.empty() && !origin.empty() && EqualFold(origin, host);
  }
  if (r.header.Has("Referer")) {
    std::string_view from = Authority(r.header.Get("Referer"));
    return !host.empty() && !from.empty() && EqualFold(from, host);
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
