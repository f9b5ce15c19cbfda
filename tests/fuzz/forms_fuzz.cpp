// Fuzzes URL-encoded forms: a POST body and a query as a crafted form sends
// them, read by field as the handlers read them. Checks that nothing crashes
// and that the first value of a field is the one the body's parse holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/message.h"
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
  (void)lib::http::ParseQuery(query);
  return 0;
}
