#include "internal/traffic/store.h"

#include <mutex>

#include "internal/traffic/quota.h"

#include "config/settings.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"
#include "lib/text/base64.h"

namespace traffic {
namespace {

struct Store {
  std::mutex mutex;
  TrafficState state;
  bool dirty = false;
  TrafficClock::time_point lastRead{};
  std::optional<TrafficClock::time_point> lastSave;  // none yet in this process
};

Store& TheStore() {
  static Store s;
  return s;
}

// Writes are serialised apart from the copy's lock, so a slow card never
// holds up a page, and an older text is never written over a newer one.
std::mutex& SaveMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, device::CPeer> LiveOf(const device::WgDevices& devices, const std::string& iface,
                                            const lib::Time& now) {
  device::WgDevices one;
  for (const auto& d : devices) {
    if (d.Name == iface) one.push_back(d);
  }
  return device::GetWGCache(one, now);
}

// The counters of the device named iface for these peers' keys, by key, as
// LiveOf gives them: one pass over the device's peers, each looked up among
// the few keys asked.
std::map<std::string, device::CPeer> LiveOfPeers(std::span<const config::WgPeer* const> peers,
                                                 const device::WgDevices& devices, const std::string& iface) {
  std::map<std::string, std::string, std::less<>> asked;  // the key's bytes to its text
  for (const config::WgPeer* p : peers) {
    auto bytes = lib::text::Base64Decode(p->PublicKey);
    if (bytes && bytes->size() == 32 && lib::text::Base64(*bytes) == p->PublicKey) asked.emplace(*bytes, p->PublicKey);
  }
  std::map<std::string, device::CPeer> out;
  for (const auto& d : devices) {
    if (d.Name != iface || asked.empty()) continue;
    for (const auto& peer : d.Peers) {
      auto it = asked.find(std::string_view(reinterpret_cast<const char*>(peer.PublicKey.data()), peer.PublicKey.size()));
      if (it == asked.end()) continue;
      device::CPeer& c = out[it->second];
      c.PublicKey = it->second;
      c.ReceiveBytes = peer.ReceiveBytes;
      c.TransmitBytes = peer.TransmitBytes;
    }
  }
  return out;
}

// The journal line of a peer going online or offline.
std::string ChangeLine(const SessionChange& c) {
  if (!c.connected) return "peer " + c.name + " disconnected";
  return "peer " + c.name + " connected" + (c.endpoint.empty() ? "" : " from " + c.endpoint);
}

}  // namespace

std::string TrafficFile() { return lib::fs::Folder(config::ConfigFile) + "/tarnvel-traffic.state"; }

void TrafficLoad() {
  std::string path = TrafficFile();
  for (const std::string& left : lib::fs::RemoveLeftoverTemps(path)) lib::log::Print("Removed " + left);
  auto text = lib::fs::ReadRegularFile(path, kMaxTrafficBytes);
  TrafficState state;
  if (!text && text.error().missing) {
    lib::log::Print("Traffic totals: no " + path + " yet, counting from now");
  } else if (!text) {
    lib::log::Print("Traffic totals: " + path + " cannot be read (" + text.error().reason + "), counting afresh");
  } else if (auto decoded = DecodeTraffic(*text); !decoded) {
    lib::log::Print("Traffic totals: " + path + " is damaged (" + decoded.error().reason + "), counting afresh");
  } else {
    state = std::move(*decoded);
  }
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  s.state = std::move(state);
  s.dirty = false;
}

void TrafficFold(const std::vector<config::WgPeer>& peers, const device::WgDevices& devices, const std::string& iface,
                 TrafficClock::time_point readAt) {
  lib::Time now = lib::Time::Now();
  auto live = LiveOf(devices, iface, now);
  int64_t today = DayNumber(now);
  std::vector<SessionChange> changes;
  {
    Store& s = TheStore();
    std::lock_guard lock(s.mutex);
    if (readAt < s.lastRead) return;
    s.lastRead = readAt;
    if (FoldTraffic(s.state, peers, live, today, now, &changes)) s.dirty = true;
  }
  for (const SessionChange& c : changes) lib::log::Print(ChangeLine(c));
}

void TrafficFoldNow(const std::vector<config::WgPeer>& peers, const std::string& iface) {
  TrafficClock::time_point at = TrafficClock::now();
  TrafficFold(peers, device::ReadWgDevices(), iface, at);
}

std::map<std::string, PeerUsage> TrafficUsageOf(std::span<const config::WgPeer* const> peers,
                                                const device::WgDevices& devices, const std::string& iface,
                                                const lib::Time& now) {
  auto live = LiveOfPeers(peers, devices, iface);
  int64_t today = DayNumber(now);
  std::map<std::string, PeerUsage> out;
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  for (const config::WgPeer* p : peers) {
    auto kept = s.state.find(p->ID);
    auto counted = live.find(p->PublicKey);
    out[p->ID] = UsageAsFolded(kept == s.state.end() ? nullptr : &kept->second, *p,
                               counted == live.end() ? nullptr : &counted->second, today);
  }
  return out;
}

PeerTraffic TrafficOf(const std::string& id) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  auto it = s.state.find(id);
  return it == s.state.end() ? PeerTraffic{} : it->second;
}

std::map<std::string, int64_t> TrafficPeriodUse(std::span<const config::WgPeer* const> peers, int64_t today) {
  std::map<std::string, int64_t> out;
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  for (const config::WgPeer* p : peers) {
    auto quota = QuotaOf(*p);
    if (!quota) continue;
    auto kept = s.state.find(p->ID);
    out[p->ID] = kept == s.state.end() ? 0 : UseInPeriod(kept->second, PeriodOf(quota->period, quota->resetDay, today));
  }
  return out;
}

bool TrafficResetUse(const std::string& id, int64_t today) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  auto it = s.state.find(id);
  if (it == s.state.end()) return false;
  it->second.reset = ResetAt(it->second, today);
  s.dirty = true;
  return true;
}

void TrafficForget(const std::string& id) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  if (s.state.erase(id) > 0) s.dirty = true;
}

// The file's text made under the lock a slice of peers at a time, and
// compressed between the slices: neither a copy of the state nor a page
// waiting for the whole encoding. The days kept leave room for a few folds
// meanwhile, which the writer checks.
constexpr size_t kSaveSlice = 256;
constexpr size_t kSaveRoom = size_t{4} << 20;

lib::Result<std::string> EncodeInSlices(Store& s, int64_t first) {
  TrafficWriter out(first);
  std::optional<std::string> after;  // the last peer written
  for (bool more = true; more;) {
    {
      std::lock_guard lock(s.mutex);
      auto it = after ? s.state.upper_bound(*after) : s.state.begin();
      for (size_t n = 0; it != s.state.end() && n < kSaveSlice; ++it, ++n) {
        out.Add(it->first, it->second);
        after = it->first;
      }
      more = it != s.state.end();
    }
    out.Compress();
  }
  return out.Finish();
}

lib::Result<void> TrafficSave(bool force) {
  std::lock_guard saving(SaveMutex());
  Store& s = TheStore();
  int64_t first = 0;
  {
    std::lock_guard lock(s.mutex);
    auto now = TrafficClock::now();
    if (!s.dirty) return {};
    if (!force && s.lastSave && now - *s.lastSave < kTrafficSaveEvery) return {};
    first = FirstDayToKeep(s.state, kMaxTrafficBytes - kSaveRoom);
    s.dirty = false;
    s.lastSave = now;
  }
  auto file = EncodeInSlices(s, first);
  auto saved = file ? lib::fs::ReplaceFile(TrafficFile(), *file, 0600) : lib::Fail(file.error());
  if (!saved) {
    lib::log::Print("Traffic totals not saved: " + saved.error().reason);
    std::lock_guard lock(s.mutex);
    s.dirty = true;
  }
  return saved;
}

void TrafficTick() {
  auto c = config::GetConfig();
  if (!c) return;  // logged by the reader; nothing is dropped on a bad read
  TrafficFoldNow((*c)->WgPeers, (*c)->WgInterface);
  (void)TrafficSave(false);  // logged when it fails
}

void TrafficAtExit() {
  auto c = config::GetConfig();
  if (c) TrafficFoldNow((*c)->WgPeers, (*c)->WgInterface);
  (void)TrafficSave(true);  // logged when it fails
}

void TrafficReset(TrafficState state) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  s.state = std::move(state);
  s.dirty = false;
  s.lastRead = {};
  s.lastSave.reset();
}

}  // namespace traffic
