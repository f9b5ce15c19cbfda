// Fuzzes the configuration file's decoder with a stability check: a record
// decoded without error (and holding what a file can hold) and encoded decodes
// again without error to the same record, which encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string error;
  config::Config c = config::Decode(in, &error);
  std::string text = config::Encode(c);
  if (!error.empty() || !config::ReadsBackAsIs(c)) return 0;
  std::string again;
  config::Config d = config::Decode(text, &again);
  if (!again.empty() || d != c || config::Encode(d) != text) std::abort();
  return 0;
}
