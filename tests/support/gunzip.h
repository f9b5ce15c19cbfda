// The text inside a gzip stream, for tests that read what the program wrote
// compressed ("" when it is not a whole stream).
#pragma once
#include <string>
#include <string_view>

#include "lib/text/gzip.h"

namespace testing_support {

inline std::string Gunzipped(std::string_view gz) {
  std::string text;
  auto ok = lib::text::GunzipPieces(gz, size_t{1} << 30, [&](std::string_view piece) {
    text += piece;
    return true;
  });
  return ok ? text : std::string();
}

}  // namespace testing_support
