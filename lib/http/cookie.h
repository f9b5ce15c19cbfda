// Set-Cookie lines: the attributes a cookie carries to the browser.
#pragma once
#include <ctime>
#include <string>

#include "lib/http/message.h"

namespace lib::http {

struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};
  std::string domain{};
  // 0: no Max-Age; > 0: Max-Age in seconds; < 0: delete now ("Max-Age=0").
  int maxAge = 0;
  std::time_t expires = 0;  // 0: no Expires
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite{};  // "Strict", "Lax", "None"; empty: no attribute
};

// "name=value; Path=/; Expires=...; Max-Age=600; HttpOnly; SameSite=Strict"
std::string SetCookieLine(const Cookie& c);
void SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace lib::http
