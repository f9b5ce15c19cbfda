// The current rate of limited peers, from the last two readings of their
// device counters that are at least a second apart (each dashboard view is a
// reading). Kept in memory only; a counter that went down (a device made
// anew, a new key) starts the readings again.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace shaping {

// Bits per second in each direction: down is what the board sent the peer.
struct Rates {
  uint64_t downBits = 0, upBits = 0;
};

class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // The peer's counters now (rx: what the board received from it, tx: what
  // it sent it); the rate between the last two readings kept, none until there are two.
  std::optional<Rates> Read(const std::string& key, int64_t rx, int64_t tx, Clock::time_point now);
  // Readings of keys not in keep are dropped, so deleted peers leave nothing behind.
  template <class Keys>
  void KeepOnly(const Keys& keep) {
    std::lock_guard lock(mu_);
    for (auto it = readings_.begin(); it != readings_.end();) {
      it = keep.contains(it->first) ? std::next(it) : readings_.erase(it);
    }
  }

 private:
  struct Reading {
    int64_t rx = 0, tx = 0;
    Clock::time_point at;
  };
  struct Pair {
    std::optional<Reading> previous, latest;
  };
  std::mutex mu_;
  std::map<std::string, Pair> readings_;
};

// The one meter the dashboard reads.
RateMeter& DashboardMeter();

}  // namespace shaping
