// Per-peer traffic kept across device restarts: the running totals, the
// device counters last seen, and the daily totals of the last kTrafficDays
// days; the fold of a device reading into them, and the state file's text.
// Pure values and functions: the process-wide copy and its file live in
// traffic_store.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/tools/wg_status.h"

namespace tools {

// Days of history kept per peer, today included.
inline constexpr int64_t kTrafficDays = 90;
// The state file is refused past this size as damaged, and a text that would
// be larger drops its oldest days until it fits.
inline constexpr size_t kMaxTrafficBytes = size_t{1} << 20;

struct DayTraffic {
  int64_t day = 0;  // days since 1970-01-01 in the board's local time
  int64_t rx = 0;
  int64_t tx = 0;
  friend bool operator==(const DayTraffic&, const DayTraffic&) = default;
};

struct PeerTraffic {
  std::string key;      // the public key the counters belong to
  int64_t rx = 0;       // received from the peer, all time
  int64_t tx = 0;       // sent to the peer, all time
  int64_t lastRx = 0;   // the device's counters when last read; 0 when it
  int64_t lastTx = 0;   // was not on the device
  std::vector<DayTraffic> days;  // oldest first, only days with traffic
  friend bool operator==(const PeerTraffic&, const PeerTraffic&) = default;
};

// By peer ID.
using TrafficState = std::map<std::string, PeerTraffic>;

// What one counter adds since it was last read: the growth, or the whole
// value when it is lower (the device or the peer on it was made anew).
int64_t CounterGrowth(int64_t last, int64_t now);

// Folds one reading of the tunnel's device into state: every stored peer's
// counters (a peer missing from the device reads as not there, so its next
// counters count whole), its totals and today's figures. Peers no longer
// stored lose their history; days before the window are dropped. True when
// anything changed.
bool FoldTraffic(TrafficState& state, const std::vector<config::WgPeer>& peers,
                 const std::map<std::string, CPeer>& live, int64_t today);

// The traffic of the window's days from `from` on (inclusive).
DayTraffic TrafficSince(const PeerTraffic& p, int64_t from);

// The local day number of a time.
int64_t DayNumber(const lib::Time& t);

// The state file's text; at most kMaxTrafficBytes (oldest days dropped first).
std::string EncodeTraffic(const TrafficState& state);
// The state for a text, or why it is damaged (then nothing of it is used).
std::expected<TrafficState, std::string> DecodeTraffic(std::string_view text);

}  // namespace tools
