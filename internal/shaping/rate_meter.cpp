#include "internal/shaping/rate_meter.h"

namespace shaping {
namespace {

constexpr std::chrono::seconds kApart{1};

uint64_t PerSecond(int64_t bytes, std::chrono::nanoseconds over) {
  return static_cast<uint64_t>(static_cast<double>(bytes) * 8 * 1e9 / static_cast<double>(over.count()));
}

}  // namespace

std::optional<Rates> RateMeter::Read(const std::string& id, const std::string& key, int64_t rx, int64_t tx,
                                     Clock::time_point now) {
  std::lock_guard lock(mu_);
  Pair& p = readings_[id];
  if (p.key != key || (p.latest && (rx < p.latest->rx || tx < p.latest->tx))) p = Pair{key, {}, {}};
  if (!p.latest || now - p.latest->at >= kApart) {
    p.previous = p.latest;
    p.latest = Reading{rx, tx, now};
  }
  if (!p.previous) return std::nullopt;
  auto over = p.latest->at - p.previous->at;
  return Rates{PerSecond(p.latest->tx - p.previous->tx, over), PerSecond(p.latest->rx - p.previous->rx, over)};
}

void RateMeter::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  readings_.erase(id);
}

RateMeter& DashboardMeter() {
  static RateMeter meter;
  return meter;
}

}  // namespace shaping
