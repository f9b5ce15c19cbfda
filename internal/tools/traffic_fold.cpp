/*
 * Turns device counters, which restart when the device is made anew, into totals that keep
 * growing, and turns those totals into text and back. FoldTraffic walks the stored peers: FoldPeer
 * adds the growth since the last reading, then DropOldDays trims the window. EncodeTraffic and
 * DecodeTraffic mirror each other: a header, peer lines followed by their day lines, then an end
 * line that shows the text is whole. The caller owns the state between calls and does any locking.
 */
#include "internal/tools/traffic_fold.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>


namespace tools {
namespace {

constexpr std::string_view kHeader = "tarnvel-traffic 1";
constexpr std::string_view kEnd = "end";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr size_t kMaxField = 128;

// Saturates at kMax instead of overflowing. The test subtracts so that it cannot overflow itself,
// which needs b not to be negative: with a = kMax - 5 and b = 10, a > kMax - 10, so the result is
// kMax.
int64_t Add(int64_t a, int64_t b) { return a > kMax - b ? kMax : a + b; }

void AddToday(PeerTraffic& p, int64_t today, int64_t rx, int64_t tx) {
  // A reading without growth adds no entry, so idle days take no room in the list or the file.
  if (rx == 0 && tx == 0) return;
  if (p.days.empty() || p.days.back().day != today) p.days.push_back({today, 0, 0});
  p.days.back().rx = Add(p.days.back().rx, rx);
  p.days.back().tx = Add(p.days.back().tx, tx);
}

bool DropOldDays(PeerTraffic& p, int64_t first) {
  auto keep = std::ranges::find_if(p.days, [&](const DayTraffic& d) { return d.day >= first; });
  if (keep == p.days.begin()) return false;
  p.days.erase(p.days.begin(), keep);
  return true;
}

bool FoldPeer(PeerTraffic& t, const config::WgPeer& peer, const std::map<std::string, CPeer>& live,
              int64_t today) {
  bool changed = false;
  // Another key means other counters on the device, so the last readings restart at zero and the
  // next reading counts whole; totals and days stay with the peer ID.
  if (t.key != peer.PublicKey) {
    t.key = peer.PublicKey;
    t.lastRx = t.lastTx = 0;
    changed = true;
  }
  auto it = live.find(peer.PublicKey);
  if (it == live.end()) {
    changed = changed || t.lastRx != 0 || t.lastTx != 0;
    t.lastRx = t.lastTx = 0;
    return changed;
  }
  // The growth and the change test both need the previous readings, so they come before lastRx and
  // lastTx are overwritten.
  int64_t rx = CounterGrowth(t.lastRx, it->second.ReceiveBytes);
  int64_t tx = CounterGrowth(t.lastTx, it->second.TransmitBytes);
  changed = changed || t.lastRx != it->second.ReceiveBytes || t.lastTx != it->second.TransmitBytes;
  t.lastRx = std::max<int64_t>(it->second.ReceiveBytes, 0);
  t.lastTx = std::max<int64_t>(it->second.TransmitBytes, 0);
  t.rx = Add(t.rx, rx);
  t.tx = Add(t.tx, tx);
  AddToday(t, today, rx, tx);
  return changed;
}

void Line(std::string& out, std::string_view tag, std::initializer_list<std::string_view> texts,
          std::initializer_list<int64_t> numbers) {
  out += tag;
  // An empty text becomes "-" so that the line keeps its field count; DecodeLine turns a "-" key
  // back into an empty one.
  for (std::string_view t : texts) (out += ' ') += t.empty() ? std::string_view("-") : t;
  for (int64_t n : numbers) (out += ' ') += std::to_string(n);
  out += '\n';
}

std::string EncodeFrom(const TrafficState& state, int64_t first) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& [id, p] : state) {
    Line(out, "peer", {id, p.key}, {p.rx, p.tx, p.lastRx, p.lastTx});
    for (const DayTraffic& d : p.days) {
      if (d.day >= first) Line(out, "day", {}, {d.day, d.rx, d.tx});
    }
  }
  out += kEnd;
  out += '\n';
  return out;
}

// A field of the file: printable, no spaces, bounded.
bool IsField(std::string_view s) {
  return !s.empty() && s.size() <= kMaxField &&
         std::ranges::all_of(s, [](char c) { return c > ' ' && c < 0x7f; });
}

bool ParseCount(std::string_view s, int64_t& out) {
  // kMax has 19 digits, so longer texts are refused at once. from_chars accepts a minus sign and
  // stops at the first non-digit, hence the checks on the end and the sign.
  if (s.empty() || s.size() > 19) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

// Keeps empty fields: an empty line gives one, so f[0] exists in DecodeLine, and a doubled or
// trailing space in an otherwise good line raises the count and makes it unknown.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at <= line.size();) {
    size_t sp = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  return out;
}

// One "peer" or "day" line into state; the reason it is damaged, or empty.
std::string DecodeLine(std::string_view line, TrafficState& state, PeerTraffic*& current) {
  std::vector<std::string_view> f = Fields(line);
  if (f[0] == "peer" && f.size() == 7) {
    PeerTraffic p;
    if (!IsField(f[1]) || !IsField(f[2])) return "a peer line with a bad name or key";
    if (!ParseCount(f[3], p.rx) || !ParseCount(f[4], p.tx) || !ParseCount(f[5], p.lastRx) ||
        !ParseCount(f[6], p.lastTx))
      return "a peer line with a bad count";
    p.key = f[2] == "-" ? std::string() : std::string(f[2]);
    auto [it, added] = state.emplace(std::string(f[1]), std::move(p));
    if (!added) return "a peer given twice";
    // Map nodes do not move on later inserts, so this pointer stays valid while more peers are
    // added.
    current = &it->second;
    return {};
  }
  if (f[0] == "day" && f.size() == 4) {
    DayTraffic d;
    if (current == nullptr) return "a day before any peer";
    if (!ParseCount(f[1], d.day) || !ParseCount(f[2], d.rx) || !ParseCount(f[3], d.tx))
      return "a day line with a bad count";
    if (!current->days.empty() && current->days.back().day >= d.day) return "days out of order";
    if (current->days.size() >= static_cast<size_t>(kTrafficDays)) return "too many days";
    current->days.push_back(d);
    return {};
  }
  return "an unknown line";
}

}  // namespace

// With last = 1000, a reading of 1500 adds 500 and a reading of 200 adds 200.
int64_t CounterGrowth(int64_t last, int64_t now) {
  if (now < 0) return 0;
  return now >= last ? now - last : now;
}

bool FoldTraffic(TrafficState& state, const std::vector<config::WgPeer>& peers,
                 const std::map<std::string, CPeer>& live, int64_t today) {
  bool changed = false;
  std::set<std::string> ids, keys;
  for (const config::WgPeer& peer : peers) {
    if (!ids.insert(peer.ID).second) continue;
    PeerTraffic& t = state[peer.ID];
    // Two records with one key would count its traffic twice: the first has it.
    bool shared = !peer.PublicKey.empty() && !keys.insert(peer.PublicKey).second;
    // An empty reading sends FoldPeer down its branch for an absent peer, so this one keeps its
    // totals but gains nothing.
    static const std::map<std::string, CPeer> none;
    // The call stands left of || so that it runs even when changed is already true.
    changed = FoldPeer(t, peer, shared ? none : live, today) || changed;
    // With today = 20000 the first day kept is 19911, which makes 90 days.
    changed = DropOldDays(t, today - kTrafficDays + 1) || changed;
  }
  changed = std::erase_if(state, [&](const auto& entry) { return !ids.contains(entry.first); }) > 0 || changed;
  return changed;
}

DayTraffic TrafficSince(const PeerTraffic& p, int64_t from) {
  DayTraffic sum{from, 0, 0};
  for (const DayTraffic& d : p.days) {
    if (d.day < from) continue;
    sum.rx = Add(sum.rx, d.rx);
    sum.tx = Add(sum.tx, d.tx);
  }
  return sum;
}

int64_t DayNumber(const lib::Time& t) {
  int64_t local = t.UnixSeconds() + t.OffsetSeconds();
  // Division truncates towards zero, so times before 1970 are shifted to round down: -1 gives
  // -86400 / 86400 = -1, not 0.
  return local >= 0 ? local / 86400 : (local - 86399) / 86400;
}

std::string EncodeTraffic(const TrafficState& state) {
  int64_t first = 0;
  for (const auto& [id, p] : state) {
    if (!p.days.empty()) first = first == 0 ? p.days.front().day : std::min(first, p.days.front().day);
  }
  std::string out = EncodeFrom(state, first);
  // Too many peers for the whole window: the oldest days go first.
  while (out.size() > kMaxTrafficBytes && first < std::numeric_limits<int64_t>::max()) {
    // Raising first cuts the same day from all peers at once; state itself keeps its days.
    out = EncodeFrom(state, ++first);
    bool anyDays = std::ranges::any_of(state, [&](const auto& e) {
      return !e.second.days.empty() && e.second.days.back().day >= first;
    });
    if (!anyDays) break;
  }
  return out;
}

std::expected<TrafficState, std::string> DecodeTraffic(std::string_view text) {
  if (text.size() > kMaxTrafficBytes) return std::unexpected("larger than " + std::to_string(kMaxTrafficBytes) + " bytes");
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos || text.substr(0, nl) != kHeader) return std::unexpected("not a traffic file");
  TrafficState state;
  PeerTraffic* current = nullptr;
  for (size_t at = nl + 1; at < text.size();) {
    size_t end = text.find('\n', at);
    // A line without its newline may be incomplete, so it is not parsed and the text counts as cut
    // short.
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(at, end - at);
    if (line == kEnd) {
      if (end + 1 != text.size()) return std::unexpected("text after the end");
      return state;
    }
    if (std::string why = DecodeLine(line, state, current); !why.empty()) return std::unexpected(why);
    at = end + 1;
  }
  return std::unexpected("cut short");
}

}  // namespace tools
