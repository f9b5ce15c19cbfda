// Fuzzes the traffic state file's decoder (either version, gzip included).
// Checks that nothing crashes and that a state decoded encodes and decodes
// again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/traffic/ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto state = traffic::DecodeTraffic(in);
  if (!state) return 0;
  auto bytes = traffic::EncodeTraffic(*state);
  if (!bytes || !traffic::DecodeTraffic(*bytes)) std::abort();
  return 0;
}
