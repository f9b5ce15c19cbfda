/*
 * Answers a failed request with a plain 500 that no cache may keep.
 */
#include "utils/answers.h"

#include <string>

namespace utils {

void ServerError(lib::http::ResponseWriter& w, std::string_view why) {
  w.header().Set("Cache-Control", "no-store");
  lib::http::Error(w, "Internal Server Error: " + std::string(why), 500);
}

}  // namespace utils
