/*
 * Builds a Set-Cookie line from the fields that are set and adds it to the response as a further
 * header, so several cookies can go out together.
 */
#include "lib/http/cookie.h"

#include <fmt/format.h>

namespace lib::http {

std::string SetCookieLine(const Cookie& c) {
  std::string line = c.name + "=" + c.value;
  if (!c.path.empty()) line += "; Path=" + c.path;
  if (!c.domain.empty()) line += "; Domain=" + c.domain;
  if (c.expires != 0) line += "; Expires=" + HttpDate(c.expires);
  if (c.maxAge > 0) line += fmt::format("; Max-Age={}", c.maxAge);
  // Any negative value becomes 0, which makes the browser drop the cookie.
  if (c.maxAge < 0) line += "; Max-Age=0";
  if (c.httpOnly) line += "; HttpOnly";
  if (c.secure) line += "; Secure";
  if (!c.sameSite.empty()) line += "; SameSite=" + c.sameSite;
  return line;
}

void SetCookie(ResponseWriter& w, const Cookie& c) { w.header().Add("Set-Cookie", SetCookieLine(c)); }

}  // namespace lib::http
