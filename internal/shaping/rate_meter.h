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
  // The counters now of the peer id with public key key (rx: what the board
  // received from it, tx: what it sent it); the rate between the last two
  // readings kept, none until there are two. A new key starts again.
  std::optional<Rates> Read(const std::string& id, const std::string& key, int64_t rx, int64_t tx,
                            Clock::time_point now);
  // A deleted peer's readings dropped.
  void Forget(const std::string& id);

 private:
  struct Reading {
    int64_t rx = 0, tx = 0;
    Clock::time_point at;
  };
  struct Pair {
    std::string key;
    std::optional<Reading> previous, latest;
  };
  std::mutex mu_;
  std::map<std::string, Pair> readings_;
};

// The one meter the dashboard reads.
RateMeter& DashboardMeter();

}  // namespace shaping
