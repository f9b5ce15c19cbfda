/*
 * Turns readings of the device's counters into lasting per-peer totals, and writes and reads the
 * file that keeps them. A fold goes through FoldTraffic, which drops old days and then has
 * FoldPeer work out the growth, add it to the totals and today's entry, and pass it to
 * FoldSession. Encoding first picks the oldest day that fits, then feeds the peers to
 * TrafficWriter. Decoding picks DecodeV1 or TextV2 by whether the file is gzipped; both go line by
 * line, with a pointer to the current peer that the lines after a "peer" line belong to.
 */
#include "internal/traffic/ledger.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "lib/text/gzip.h"

namespace traffic {
namespace {

constexpr std::string_view kHeaderV1 = "tarnvel-traffic 1";
constexpr std::string_view kHeaderV2 = "tarnvel-traffic 2";
constexpr std::string_view kEnd = "end";
constexpr size_t kMaxLine = size_t{1} << 20;  // past it a line is damage, whatever its kind
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr size_t kMaxField = 128;

// Stops at the largest value instead of overflowing: kMax - 5 plus 10 gives kMax. Neither argument
// may be negative, since kMax - b would itself overflow for a negative b. CounterGrowth and
// ParseCount keep to that.
int64_t Add(int64_t a, int64_t b) { return a > kMax - b ? kMax : a + b; }

// Looks only at the last entry to find today's. A fold without traffic adds no entry, so quiet
// days take no room.
void AddToday(PeerTraffic& p, int64_t today, int64_t rx, int64_t tx) {
  if (rx == 0 && tx == 0) return;
  if (p.days.empty() || p.days.back().day != today) {
    // Grown by doubling but never past the window, which 10,000 peers fill.
    if (p.days.size() == p.days.capacity()) {
      // The capacity goes 4, 8, 16, 32, 64 and then 90, where plain doubling would go to 128.
      p.days.reserve(std::clamp<size_t>(2 * p.days.size(), 4, static_cast<size_t>(kTrafficDays)));
    }
    p.days.push_back({today, 0, 0});
  }
  p.days.back().rx = Add(p.days.back().rx, rx);
  p.days.back().tx = Add(p.days.back().tx, tx);
}

// Relies on the oldest day being first and cuts everything before the first day to keep.
// FoldTraffic passes today - 89: with today 100, day 10 goes and day 11 stays, which leaves room
// for 90 days.
bool DropOldDays(PeerTraffic& p, int64_t first) {
  auto keep = std::ranges::find_if(p.days, [&](const DayTraffic& d) { return d.day >= first; });
  if (keep == p.days.begin()) return false;
  p.days.erase(p.days.begin(), keep);
  return true;
}

// The online window turned from nanoseconds into whole seconds, the unit of the session times.
constexpr int64_t kOnlineSeconds = device::kOnlineWithin / 1'000'000'000;

// The session step of a fold: rx and tx are what the counters grew by since
// the last one, live the peer on the device (nullptr: not there).
bool FoldSession(PeerTraffic& t, const config::WgPeer& peer, const device::CPeer* live, int64_t rx, int64_t tx,
                 const lib::Time& now, std::vector<SessionChange>* changes) {
  Session* open = !t.sessions.empty() && t.sessions.back().open ? &t.sessions.back() : nullptr;
  bool online = live != nullptr && device::IsOnline(live->LastHandshakeTime, now);
  // Growth of a peer that is not online and has no open session belongs to no session; the totals
  // and the day still have it.
  if (open == nullptr && !online) return false;
  if (open == nullptr) {
    // The session starts at the handshake, not at the time of the fold, and takes the whole growth
    // of this fold.
    int64_t at = live->LastHandshakeTime.UnixSeconds();
    // Trims to one less than the limit to make room for the new one: of 20 sessions the last 19
    // stay.
    if (t.sessions.size() >= kSessionsKept) t.sessions.erase(t.sessions.begin(), t.sessions.end() - (kSessionsKept - 1));
    t.sessions.push_back({at, 0, rx, tx, at, true});
    if (changes) changes->push_back({peer.ID, peer.Name, true, live->Endpoint});
    return true;
  }
  // Added before the online check, so that the bytes counted since the last fold still go to a
  // session that ends now.
  open->rx = Add(open->rx, rx);
  open->tx = Add(open->tx, tx);
  if (online) {
    open->seen = std::max(open->seen, live->LastHandshakeTime.UnixSeconds());
    return true;
  }
  // The end is the last handshake plus the window, but not after now and not before the start.
  // Were the window 180 s, a session seen last at 1500 would end at 1680 for a fold at 2000, and
  // at 1600 for a fold at 1600. The outer max matters when the clock was set back: DecodeSessions
  // refuses an end before its start.
  open->end = std::max(open->start, std::min(Add(open->seen, kOnlineSeconds), now.UnixSeconds()));
  open->open = false;
  open->seen = 0;  // kept only while open, as the file keeps it
  if (changes) changes->push_back({peer.ID, peer.Name, false, {}});
  return true;
}

bool FoldPeer(PeerTraffic& t, const config::WgPeer& peer, const std::map<std::string, device::CPeer>& live,
              int64_t today, const lib::Time& now, std::vector<SessionChange>* changes) {
  bool changed = false;
  // A new key starts its counters from zero on the device, so the old readings no longer serve as
  // a base. The totals, days and sessions stay with the peer.
  if (t.key != peer.PublicKey) {
    t.key = peer.PublicKey;
    t.lastRx = t.lastTx = 0;
    changed = true;
  }
  auto it = live.find(peer.PublicKey);
  if (it == live.end()) {
    changed = changed || t.lastRx != 0 || t.lastTx != 0;
    t.lastRx = t.lastTx = 0;
    // FoldSession stands on the left of the || here and below, so it runs even when changed is
    // already true.
    return FoldSession(t, peer, nullptr, 0, 0, now, changes) || changed;
  }
  int64_t rx = CounterGrowth(t.lastRx, it->second.ReceiveBytes);
  int64_t tx = CounterGrowth(t.lastTx, it->second.TransmitBytes);
  // Has to compare before the next two lines overwrite the last readings.
  changed = changed || t.lastRx != it->second.ReceiveBytes || t.lastTx != it->second.TransmitBytes;
  // A negative reading is stored as 0, because ParseCount would refuse a negative number when the
  // file is read back.
  t.lastRx = std::max<int64_t>(it->second.ReceiveBytes, 0);
  t.lastTx = std::max<int64_t>(it->second.TransmitBytes, 0);
  t.rx = Add(t.rx, rx);
  t.tx = Add(t.tx, tx);
  AddToday(t, today, rx, tx);
  return FoldSession(t, peer, &it->second, rx, tx, now, changes) || changed;
}

// An empty text becomes "-", so the line keeps its number of fields; DecodePeer turns a "-" key
// back into an empty one.
void Line(std::string& out, std::string_view tag, std::initializer_list<std::string_view> texts,
          std::initializer_list<int64_t> numbers) {
  out += tag;
  for (std::string_view t : texts) (out += ' ') += t.empty() ? std::string_view("-") : t;
  for (int64_t n : numbers) (out += ' ') += std::to_string(n);
  out += '\n';
}

// A peer's "closed" and "open" lines; nothing when it has none.
void AppendSessions(std::string& out, const PeerTraffic& p) {
  bool any = false;
  for (const Session& s : p.sessions) {
    if (s.open) continue;
    // The tag waits for the first ended session, so a peer with only an open one gets no "closed"
    // line.
    if (!any) out += "closed";
    for (int64_t n : {s.start, s.end, s.rx, s.tx}) (out += ' ') += std::to_string(n);
    any = true;
  }
  if (any) out += '\n';
  // Only the last session is looked at, as only that one can be open. Its line has to follow the
  // "closed" one: DecodeSessions refuses ended sessions once the peer has any.
  if (!p.sessions.empty() && p.sessions.back().open) {
    const Session& s = p.sessions.back();
    Line(out, "open", {}, {s.start, s.seen, s.rx, s.tx});
  }
}

// A peer's "reset" line; nothing when its quota was never reset.
void AppendReset(std::string& out, const PeerTraffic& p) {
  if (p.reset.set) Line(out, "reset", {}, {p.reset.day, p.reset.dayBytes, p.reset.allBytes});
}

// For numbers from zero up: 0 has one digit, 120 has three.
size_t Digits(int64_t n) {
  size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

}  // namespace

// Each day's entries summed once (each counted with a whole day number,
// never less than it takes), the oldest days let go first.
int64_t FirstDayToKeep(const TrafficState& state, size_t limit) {
  // The 2 is for the line breaks after the header and the end.
  size_t total = kHeaderV2.size() + kEnd.size() + 2;
  std::map<int64_t, size_t> byDay;
  std::string line;
  for (const auto& [id, p] : state) {
    line.clear();
    Line(line, "peer", {id, p.key}, {p.rx, p.tx, p.lastRx, p.lastTx});
    AppendSessions(line, p);
    AppendReset(line, p);
    total += line.size() + 5;  // and "days\n"
    // The 3 is for the spaces before the three numbers. AppendDays writes later days as a shorter
    // gap, but whichever day ends up first is written whole, so counting each one whole keeps the
    // sum from falling short.
    for (const DayTraffic& d : p.days) byDay[d.day] += 3 + Digits(d.day) + Digits(d.rx) + Digits(d.tx);
  }
  for (const auto& [day, bytes] : byDay) total += bytes;
  int64_t first = std::numeric_limits<int64_t>::min();
  // A day goes for all peers at once. When even dropping every day is not enough, the loop just
  // ends, and TrafficWriter::Finish refuses the text by its size.
  for (auto it = byDay.begin(); total > limit && it != byDay.end(); ++it) {
    total -= it->second;
    first = it->first + 1;
  }
  return first;
}

namespace {

// A peer's "days" line, from day first on; nothing when it has none.
void AppendDays(std::string& out, const PeerTraffic& p, int64_t first) {
  // Days 20000, 20001 and 20005 are written as 20000, 1 and 4, each followed by its rx and tx. The
  // gap is taken from the last day written, so skipped days do not disturb it.
  bool any = false;
  int64_t previous = 0;
  for (const DayTraffic& d : p.days) {
    if (d.day < first) continue;
    out += any ? " " : "days ";
    out += std::to_string(any ? d.day - previous : d.day);
    (out += ' ') += std::to_string(d.rx);
    (out += ' ') += std::to_string(d.tx);
    previous = d.day;
    any = true;
  }
  if (any) out += '\n';
}

// A field of the file: printable, no spaces, bounded.
bool IsField(std::string_view s) {
  // A byte past 0x7f is refused whether char is signed or not: it is either below the space or
  // above the bound.
  return !s.empty() && s.size() <= kMaxField &&
         std::ranges::all_of(s, [](char c) { return c > ' ' && c < 0x7f; });
}

// The largest 64-bit count has 19 digits; a 19-digit number beyond it makes from_chars report an
// error. Text left over after the number is refused too.
bool ParseCount(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

// Gives at least one field, even for an empty line, so callers may read f[0] unchecked. Two spaces
// in a row give an empty field, which ParseCount and IsField refuse. The views point into line and
// last no longer than it does.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at <= line.size();) {
    size_t sp = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  return out;
}

// A "peer" line's fields into state, current then naming it; the reason it
// is damaged, or empty.
std::string DecodePeer(const std::vector<std::string_view>& f, TrafficState& state, PeerTraffic*& current) {
  PeerTraffic p;
  // The callers have already checked that there are seven fields.
  if (!IsField(f[1]) || !IsField(f[2])) return "a peer line with a bad name or key";
  if (!ParseCount(f[3], p.rx) || !ParseCount(f[4], p.tx) || !ParseCount(f[5], p.lastRx) ||
      !ParseCount(f[6], p.lastTx))
    return "a peer line with a bad count";
  p.key = f[2] == "-" ? std::string() : std::string(f[2]);
  auto [it, added] = state.emplace(std::string(f[1]), std::move(p));
  if (!added) return "a peer given twice";
  // Points into a map node, which stays in place while further peers are added.
  current = &it->second;
  return {};
}

// One day's figures appended to the current peer's.
std::string AddDay(PeerTraffic* current, const DayTraffic& d) {
  if (current == nullptr) return "a day before any peer";
  // Days have to rise strictly, so a repeated day is damage as well.
  if (!current->days.empty() && current->days.back().day >= d.day) return "days out of order";
  if (current->days.size() >= static_cast<size_t>(kTrafficDays)) return "too many days";
  current->days.push_back(d);
  return {};
}

// One line of a version 1 text into state; the reason it is damaged, or empty.
std::string DecodeLine(std::string_view line, TrafficState& state, PeerTraffic*& current) {
  std::vector<std::string_view> f = Fields(line);
  if (f[0] == "peer" && f.size() == 7) return DecodePeer(f, state, current);
  if (f[0] == "day" && f.size() == 4) {
    DayTraffic d;
    if (!ParseCount(f[1], d.day) || !ParseCount(f[2], d.rx) || !ParseCount(f[3], d.tx))
      return "a day line with a bad count";
    return AddDay(current, d);
  }
  // Unlike version 2, version 1 has no kinds to skip: whatever is not a whole "peer" or "day" line
  // is damage.
  return "an unknown line";
}

// A version 2 "days" line into the current peer's days.
std::string DecodeDays(const std::vector<std::string_view>& f, PeerTraffic* current) {
  // The tag and then threes, so 4, 7, 10 and so on fields. A missing peer is left for AddDay to
  // report.
  if (f.size() < 4 || (f.size() - 1) % 3 != 0) return "a days line with a bad count";
  if (current != nullptr && !current->days.empty()) return "days given twice";
  // Exactly as many as the line holds: 10,000 peers' days are most of what the state takes.
  if (current != nullptr) current->days.reserve(std::min((f.size() - 1) / 3, static_cast<size_t>(kTrafficDays)));
  int64_t day = 0;
  for (size_t i = 1; i < f.size(); i += 3) {
    DayTraffic d;
    int64_t n = 0;
    if (!ParseCount(f[i], n) || !ParseCount(f[i + 1], d.rx) || !ParseCount(f[i + 2], d.tx) || (i > 1 && n == 0))
      return "a days line with a bad count";
    // The first number is a whole day, the later ones are gaps: 20000 and then 3 give days 20000
    // and 20003. A gap of 0 would repeat a day and is refused above.
    d.day = day = i == 1 ? n : day + n;
    if (std::string why = AddDay(current, d); !why.empty()) return why;
  }
  return {};
}

// A "closed" line into the current peer's ended sessions.
std::string DecodeSessions(const std::vector<std::string_view>& f, PeerTraffic* current) {
  if (current == nullptr) return "ended sessions before any peer";
  // The tag and then fours, from one session to kSessionsKept of them.
  if (f.size() < 5 || (f.size() - 1) % 4 != 0 || (f.size() - 1) / 4 > kSessionsKept) return "a closed line with a bad count";
  if (!current->sessions.empty()) return "ended sessions given twice";
  for (size_t i = 1; i < f.size(); i += 4) {
    Session s;
    if (!ParseCount(f[i], s.start) || !ParseCount(f[i + 1], s.end) || !ParseCount(f[i + 2], s.rx) ||
        !ParseCount(f[i + 3], s.tx) || s.end < s.start)
      return "a closed line with a bad count";
    current->sessions.push_back(s);
  }
  return {};
}

// An "open" line: the current peer's session still going, after its ended ones.
std::string DecodeOpen(const std::vector<std::string_view>& f, PeerTraffic* current) {
  if (current == nullptr) return "an open session before any peer";
  Session s;
  s.open = true;
  if (f.size() != 5 || !ParseCount(f[1], s.start) || !ParseCount(f[2], s.seen) || !ParseCount(f[3], s.rx) ||
      !ParseCount(f[4], s.tx) || s.seen < s.start)
    return "an open line with a bad count";
  if (!current->sessions.empty() && current->sessions.back().open) return "two open sessions";
  // A peer with 20 ended sessions would have 21 with this one, so its oldest makes room.
  if (current->sessions.size() >= kSessionsKept) current->sessions.erase(current->sessions.begin());
  current->sessions.push_back(s);
  return {};
}

// A "reset" line: the current peer's last reset of its quota use.
std::string DecodeReset(const std::vector<std::string_view>& f, PeerTraffic* current) {
  if (current == nullptr) return "a reset before any peer";
  UseReset r;
  r.set = true;
  if (f.size() != 4 || !ParseCount(f[1], r.day) || !ParseCount(f[2], r.dayBytes) || !ParseCount(f[3], r.allBytes))
    return "a reset line with a bad count";
  if (current->reset.set) return "a reset given twice";
  current->reset = r;
  return {};
}

// A line kind a later version may add: a lower-case word.
bool IsLaterKind(std::string_view kind) {
  // An empty line has an empty kind, so it counts as damage and not as something to skip.
  return !kind.empty() && std::ranges::all_of(kind, [](char c) { return c >= 'a' && c <= 'z'; });
}

// The text of a version 2 file, line by line as it inflates.
class TextV2 {
 public:
  // The pieces break anywhere, so the unfinished last line waits in pending_ for the next one.
  // Returns false once an error is found, which tells the caller to stop.
  bool Piece(std::string_view piece) {
    pending_ += piece;
    size_t at = 0;
    for (size_t nl; error_.empty() && (nl = pending_.find('\n', at)) != std::string::npos; at = nl + 1) {
      error_ = Line(std::string_view(pending_).substr(at, nl - at));
    }
    // Erased only after the loop, because each line handed to Line is a view into pending_; the
    // decoders copy what they keep.
    pending_.erase(0, at);
    // Stops pending_ from growing on and on when no line break comes.
    if (error_.empty() && pending_.size() > kMaxLine) error_ = "a line too long";
    return error_.empty();
  }

  // An error found in the text is reported ahead of one from inflating. Without either, the text
  // still has to have reached its "end" line with nothing after it. The state is moved out, so
  // this is called once, after the last piece.
  lib::Result<TrafficState> Result(const lib::Result<void>& read) {
    if (!error_.empty()) return lib::Fail(error_);
    if (!read) return lib::Fail(read.error());
    if (!ended_ || !pending_.empty()) return lib::Fail(header_ ? "cut short" : "not a traffic file");
    return std::move(state_);
  }

 private:
  // Inside the class this name hides the free Line that writes lines. The order of the checks
  // matters: nothing may follow the end, and the header has to come before anything else.
  std::string Line(std::string_view line) {
    if (ended_) return "text after the end";
    if (!header_) {
      header_ = line == kHeaderV2;
      return header_ ? "" : "not a traffic file";
    }
    if (line == kEnd) {
      ended_ = true;
      return {};
    }
    std::vector<std::string_view> f = Fields(line);
    if (f[0] == "peer" && f.size() == 7) return DecodePeer(f, state_, current_);
    if (f[0] == "days") return DecodeDays(f, current_);
    if (f[0] == "closed") return DecodeSessions(f, current_);
    if (f[0] == "open") return DecodeOpen(f, current_);
    if (f[0] == "reset") return DecodeReset(f, current_);
    // A "peer" line gets here with the wrong number of fields. Skipping it would hand the lines
    // after it to the peer before, so it is damage.
    if (f[0] != "peer" && IsLaterKind(f[0])) return {};
    return "an unknown line";
  }

  TrafficState state_;
  PeerTraffic* current_ = nullptr;
  bool header_ = false, ended_ = false;
  std::string pending_, error_;
};

lib::Result<TrafficState> DecodeV1(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos || text.substr(0, nl) != kHeaderV1) return lib::Fail("not a traffic file");
  TrafficState state;
  PeerTraffic* current = nullptr;
  for (size_t at = nl + 1; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without its line break was cut off, even when it reads "end".
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(at, end - at);
    if (line == kEnd) {
      if (end + 1 != text.size()) return lib::Fail("text after the end");
      return state;
    }
    if (std::string why = DecodeLine(line, state, current); !why.empty()) return lib::Fail(why);
    at = end + 1;
  }
  return lib::Fail("cut short");
}

}  // namespace

// From 100 to 150 the growth is 50; from 100 to 30 the counter started over, and the growth is 30.
// A negative reading adds nothing.
int64_t CounterGrowth(int64_t last, int64_t now) {
  if (now < 0) return 0;
  return now >= last ? now - last : now;
}

bool FoldTraffic(TrafficState& state, const std::vector<config::WgPeer>& peers,
                 const std::map<std::string, device::CPeer>& live, int64_t today, const lib::Time& now,
                 std::vector<SessionChange>* changes) {
  bool changed = false;
  std::set<std::string> ids, keys;
  for (const config::WgPeer& peer : peers) {
    // Of two records with the same ID the first one is folded and the rest are passed over.
    if (!ids.insert(peer.ID).second) continue;
    PeerTraffic& t = state[peer.ID];
    // Two records with one key would count its traffic twice: the first has it.
    bool shared = !peer.PublicKey.empty() && !keys.insert(peer.PublicKey).second;
    // Given this empty reading, FoldPeer takes the peer as not on the device.
    static const std::map<std::string, device::CPeer> none;
    // The days past the window go first, so today's never grows the list past it.
    changed = DropOldDays(t, today - kTrafficDays + 1) || changed;
    changed = FoldPeer(t, peer, shared ? none : live, today, now, changes) || changed;
    // Kept for UsageAsFolded, which must not add the live counters to this record either.
    t.keyElsewhere = shared;
  }
  // An ID missing from peers loses its record, so an empty peers list clears the whole state.
  changed = std::erase_if(state, [&](const auto& entry) { return !ids.contains(entry.first); }) > 0 || changed;
  return changed;
}

DayTraffic TrafficSince(const PeerTraffic& p, int64_t from) {
  // The day of the result is just the from it was asked for, even when that day had no traffic.
  DayTraffic sum{from, 0, 0};
  for (const DayTraffic& d : p.days) {
    if (d.day < from) continue;
    sum.rx = Add(sum.rx, d.rx);
    sum.tx = Add(sum.tx, d.tx);
  }
  return sum;
}

PeerUsage UsageAsFolded(const PeerTraffic* kept, const config::WgPeer& peer, const device::CPeer* live,
                        int64_t today) {
  static const PeerTraffic kNone;
  const PeerTraffic& t = kept == nullptr ? kNone : *kept;
  // Today and the 29 days before it make 30.
  DayTraffic month = TrafficSince(t, today - 29);
  PeerUsage u{t.rx, t.tx, month.rx, month.tx};
  if (live == nullptr || t.keyElsewhere) return u;
  // A key other than the one counted before counts from zero, as FoldPeer does.
  bool same = t.key == peer.PublicKey;
  int64_t rx = CounterGrowth(same ? t.lastRx : 0, live->ReceiveBytes);
  int64_t tx = CounterGrowth(same ? t.lastTx : 0, live->TransmitBytes);
  return {Add(u.rx, rx), Add(u.tx, tx), Add(u.rx30, rx), Add(u.tx30, tx)};
}

int64_t DayNumber(const lib::Time& t) {
  int64_t local = t.UnixSeconds() + t.OffsetSeconds();
  // Rounds down for times before 1970 too: -1 second gives day -1, where plain division would give
  // 0.
  return local >= 0 ? local / 86400 : (local - 86399) / 86400;
}

// The header goes into the pending text now, but Finish adds its bytes to size_.
TrafficWriter::TrafficWriter(int64_t firstDay) : first_(firstDay), text_(kHeaderV2) { text_ += '\n'; }

// The "peer" line comes first because the reader gives the lines after it to that peer. The size
// is taken as a difference, since Compress empties the text between calls.
void TrafficWriter::Add(const std::string& id, const PeerTraffic& p) {
  size_t before = text_.size();
  Line(text_, "peer", {id, p.key}, {p.rx, p.tx, p.lastRx, p.lastTx});
  AppendDays(text_, p, first_);
  AppendSessions(text_, p);
  AppendReset(text_, p);
  size_ += text_.size() - before;
}

void TrafficWriter::Compress() {
  gz_.Write(text_);
  text_.clear();
}

// Comes last and once. The size tested is that of the text before compression, the same limit
// DecodeTraffic sets when it inflates the file.
lib::Result<std::string> TrafficWriter::Finish() {
  text_ += kEnd;
  text_ += '\n';
  size_ += kHeaderV2.size() + kEnd.size() + 2;
  Compress();
  auto file = gz_.Finish();
  if (!file) return lib::Fail("cannot compress the traffic totals");
  if (size_ > kMaxTrafficBytes) return lib::Fail("the text grew past " + std::to_string(kMaxTrafficBytes) + " bytes");
  return file;
}

lib::Result<std::string> EncodeTraffic(const TrafficState& state) {
  TrafficWriter out(FirstDayToKeep(state, kMaxTrafficBytes));
  for (const auto& [id, p] : state) {
    out.Add(id, p);
    // Compressing every 64 KiB or so keeps the plain text held in memory small, whatever the
    // number of peers.
    if (out.Pending() >= 64 * 1024) out.Compress();
  }
  return out.Finish();
}

lib::Result<TrafficState> DecodeTraffic(std::string_view file) {
  if (file.size() > kMaxTrafficBytes) return lib::Fail("larger than " + std::to_string(kMaxTrafficBytes) + " bytes");
  if (!lib::text::LooksGzipped(file)) return DecodeV1(file);
  TextV2 text;
  // The limit applies again to the inflated text, as a small file can hold a very large one.
  auto read = lib::text::GunzipPieces(file, kMaxTrafficBytes, [&](std::string_view piece) { return text.Piece(piece); });
  return text.Result(read);
}

}  // namespace traffic
