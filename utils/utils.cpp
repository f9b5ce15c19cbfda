/*
 * Passes JSON values to the shared writer with a fixed indent.
 */
#include "utils/utils.h"

#include "lib/json/writer.h"

namespace utils {

std::expected<std::string, std::string> Pprintf(const boost::json::value& v) {
  return lib::json::Write(v, {.indent = "  "});
}

}  // namespace utils
