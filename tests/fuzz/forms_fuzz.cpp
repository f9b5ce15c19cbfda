// Fuzzes URL-encoded forms: a POST body and a query as a crafted form sends
// them, read by field as the handlers read them. Checks that nothing crashes
// and that the first value of a field is the one the body's parse holds; a
// quota typed in the form reads back as the size its canonical text names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/message.h"
#include "internal/traffic/quota.h"
#include "lib/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view query = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  lib::http::FormValues values = lib::http::ParseQuery(body);
  lib::http::Request req;
  req.method = "POST";
  req.rawQuery = std::string(query);
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::string(body);
  for (const auto& [name, value] : values) {
    if (req.PostFormValue(name) != lib::http::FirstValue(values, name)) std::abort();
    if (!req.HasPostFormValue(name)) std::abort();
  }
  (void)req.FormValue("username");
  if (auto quota = traffic::ParseQuota(req.PostFormValue("quota"))) {
    auto again = traffic::ParseQuota(quota->text);
    if (!again || again->bytes != quota->bytes || again->text != quota->text) std::abort();
  }
  (void)traffic::ParseResetDay(req.PostFormValue("quotaresetday"));
  (void)lib::http::ParseQuery(query);
  return 0;
}
