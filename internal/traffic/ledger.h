// Per-peer traffic kept across device restarts: the running totals, the
// device counters last seen, the daily totals of the last kTrafficDays
// days and the last kSessionsKept sessions (connected to disconnected); the
// fold of a device reading into them, and the state file's bytes.
// Pure values and functions: the process-wide copy and its file live in
// store.h.
//
// The state file (version 2) is a gzip stream of lines:
//   tarnvel-traffic 2
//   peer <id> <public key, "-" for none> <rx> <tx> <last rx> <last tx>
//   days <day> <rx> <tx> [<days since the one before> <rx> <tx>]...
//   closed <start> <end> <rx> <tx> [<start> <end> <rx> <tx>]...
//   open <start> <latest handshake> <rx> <tx>
//   reset <day> <that day's rx + tx> <all-time rx + tx>
//   end
// one "peer" line per peer, then, when it has them, its "days" line (oldest
// first, only days with traffic), its "closed" line (the ended sessions, oldest
// first; times in Unix seconds) and its "open" line (the session still
// going), and its "reset" line (what a "Reset use" of its quota forgave).
// A reader skips a line whose kind
// it does not know, so that a later version may keep more per peer in lines
// of new kinds and an older console still reads the rest. Version 1, the
// same "peer" lines with one "day <day> <rx> <tx>" line per day, in plain
// text, is still read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/device/status.h"
#include "lib/error/error.h"
#include "lib/text/gzip.h"

namespace traffic {

// Days of history kept per peer, today included.
inline constexpr int64_t kTrafficDays = 90;
// The state file, and the text inside it, are refused past this size as
// damaged; a text that would be larger drops its oldest days (found once,
// from the bytes each day takes) until it fits. 10,000 peers with every one
// of 90 days at the largest counts take under 40 MiB of text, some 12 MB
// in the file with the counts of heavy use.
inline constexpr size_t kMaxTrafficBytes = size_t{64} << 20;

struct DayTraffic {
  int64_t day = 0;  // days since 1970-01-01 in the board's local time
  int64_t rx = 0;
  int64_t tx = 0;
  friend bool operator==(const DayTraffic&, const DayTraffic&) = default;
};

// Sessions kept per peer, the open one included; the oldest go first.
inline constexpr size_t kSessionsKept = 20;

// One stretch of being online (device::IsOnline), with what the device
// counted meanwhile.
struct Session {
  int64_t start = 0;  // Unix seconds: the first handshake seen online
  int64_t end = 0;    // Unix seconds: when it went offline; unused while open
  int64_t rx = 0;     // received from the peer during it
  int64_t tx = 0;     // sent to the peer during it
  int64_t seen = 0;   // while open: the latest handshake seen (Unix seconds); 0 after
  bool open = false;  // only the last one can be
  friend bool operator==(const Session&, const Session&) = default;
};

// A peer's going online or offline, as one fold found it.
struct SessionChange {
  std::string id, name;
  bool connected = false;
  std::string endpoint;  // connected: where from, when the device knows
  friend bool operator==(const SessionChange&, const SessionChange&) = default;
};

// What the last "Reset use" of a peer's quota forgave: the day it was
// pressed (local day number) and, at that moment, that day's received plus
// sent and the all-time received plus sent.
struct UseReset {
  int64_t day = 0;
  int64_t dayBytes = 0;
  int64_t allBytes = 0;
  bool set = false;
  friend bool operator==(const UseReset&, const UseReset&) = default;
};

struct PeerTraffic {
  std::string key;      // the public key the counters belong to
  int64_t rx = 0;       // received from the peer, all time
  int64_t tx = 0;       // sent to the peer, all time
  int64_t lastRx = 0;   // the device's counters when last read; 0 when it
  int64_t lastTx = 0;   // was not on the device
  std::vector<DayTraffic> days;  // oldest first, only days with traffic
  std::vector<Session> sessions{};  // oldest first, at most kSessionsKept
  // Not in the file: the last fold found the key on an earlier record,
  // which has the device's counts of it.
  bool keyElsewhere = false;
  // The quota's last reset, if any.
  UseReset reset{};
  friend bool operator==(const PeerTraffic&, const PeerTraffic&) = default;
};

// A peer's traffic as the pages show it.
struct PeerUsage {
  int64_t rx = 0, tx = 0;      // all time
  int64_t rx30 = 0, tx30 = 0;  // the last 30 days, today included
  friend bool operator==(const PeerUsage&, const PeerUsage&) = default;
};

// By peer ID.
using TrafficState = std::map<std::string, PeerTraffic>;

// What one counter adds since it was last read: the growth, or the whole
// value when it is lower (the device or the peer on it was made anew).
int64_t CounterGrowth(int64_t last, int64_t now);

// Folds one reading of the tunnel's device, taken at now, into state: every
// stored peer's counters (a peer missing from the device reads as not there,
// so its next counters count whole), its totals, today's figures and its
// sessions: online (device::IsOnline at now) opens one, offline ends the open
// one at its latest handshake plus the online window (never after now), and
// what the counters grew by meanwhile, never less than nothing, is its
// traffic. Each opening and ending is added to changes (when given). Peers
// no longer stored lose their history; days before the window are dropped.
// True when anything changed.
bool FoldTraffic(TrafficState& state, const std::vector<config::WgPeer>& peers,
                 const std::map<std::string, device::CPeer>& live, int64_t today, const lib::Time& now,
                 std::vector<SessionChange>* changes = nullptr);

// The traffic of the window's days from `from` on (inclusive).
DayTraffic TrafficSince(const PeerTraffic& p, int64_t from);

// A peer's usage as folding the device's counters live (nullptr: not on the
// device) into its kept record kept (nullptr: none yet) today would leave
// it, worked out without folding: a view adds what the device counted since
// the last fold for the peers it shows, and changes nothing.
PeerUsage UsageAsFolded(const PeerTraffic* kept, const config::WgPeer& peer, const device::CPeer* live,
                        int64_t today);

// The local day number of a time.
int64_t DayNumber(const lib::Time& t);

// The first day whose figures the text of state keeps so that it fits in
// limit bytes (the oldest days go first); the lowest day when all fit.
int64_t FirstDayToKeep(const TrafficState& state, size_t limit);

// The state file's bytes (version 2) made a few peers at a time, so that the
// state need not be held still or copied while the whole file is made: the
// header, each peer's lines (its days from firstDay on) as they are added,
// compressed when asked, and the end. A text past kMaxTrafficBytes (the
// state grew meanwhile) is an error, never a file the reader refuses.
class TrafficWriter {
 public:
  explicit TrafficWriter(int64_t firstDay);
  void Add(const std::string& id, const PeerTraffic& p);
  size_t Pending() const { return text_.size(); }  // text not compressed yet
  void Compress();
  lib::Result<std::string> Finish();

 private:
  int64_t first_;
  std::string text_;
  size_t size_ = 0;  // the whole text's so far
  lib::text::GzipWriter gz_;
};

// The state file's bytes (version 2), made in one pass; its text at most
// kMaxTrafficBytes (oldest days dropped first).
lib::Result<std::string> EncodeTraffic(const TrafficState& state);
// The state for a file of either version, or why it is damaged (then
// nothing of it is used).
lib::Result<TrafficState> DecodeTraffic(std::string_view file);

}  // namespace traffic
