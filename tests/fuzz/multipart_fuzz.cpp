// Fuzzes multipart uploads: the Content-Type line, then the body as a
// browser (or anyone else) posts it. Checks that nothing crashes and that
// every part's content lies inside the body parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view type = in.substr(0, nl), body = in.substr(nl + 1);
  auto parts = lib::http::ParseMultipart(type, body);
  if (!parts) return 0;
  for (const auto& p : *parts) {
    if (p.content.data() < body.data() || p.content.data() + p.content.size() > body.data() + body.size()) {
      std::abort();
    }
  }
  (void)lib::http::FindPart(*parts, "file");
  return 0;
}
