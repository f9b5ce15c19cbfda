// Fuzzes the traffic state file's decoder (either version, gzip included).
// Checks that nothing crashes, that a state decoded encodes and decodes
// again, and that each peer's quota use in any period is never negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/traffic/ledger.h"
#include "internal/traffic/quota.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto state = traffic::DecodeTraffic(in);
  if (!state) return 0;
  auto bytes = traffic::EncodeTraffic(*state);
  if (!bytes || !traffic::DecodeTraffic(*bytes)) std::abort();
  for (const auto& [id, p] : *state) {
    int64_t day = p.days.empty() ? p.reset.day : p.days.back().day;
    for (auto period : {traffic::QuotaPeriod::Month, traffic::QuotaPeriod::Week, traffic::QuotaPeriod::Total}) {
      if (traffic::UseInPeriod(p, traffic::PeriodOf(period, 28, day)) < 0) std::abort();
    }
  }
  return 0;
}
