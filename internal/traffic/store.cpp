#include "internal/traffic/store.h"

#include <mutex>

#include "config/settings.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"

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

std::map<std::string, device::CPeer> LiveOf(const device::WgDevices& devices, const std::string& iface) {
  device::WgDevices one;
  for (const auto& d : devices) {
    if (d.Name == iface) one.push_back(d);
  }
  return device::GetWGCache(one, lib::Time::Now());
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
  auto live = LiveOf(devices, iface);
  int64_t today = DayNumber(lib::Time::Now());
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  if (readAt < s.lastRead) return;
  s.lastRead = readAt;
  if (FoldTraffic(s.state, peers, live, today)) s.dirty = true;
}

void TrafficFoldNow(const std::vector<config::WgPeer>& peers, const std::string& iface) {
  TrafficClock::time_point at = TrafficClock::now();
  TrafficFold(peers, device::ReadWgDevices(), iface, at);
}

std::map<std::string, PeerUsage> TrafficUsage(const lib::Time& now) {
  int64_t from = DayNumber(now) - 29;
  std::map<std::string, PeerUsage> out;
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  for (const auto& [id, p] : s.state) {
    DayTraffic month = TrafficSince(p, from);
    out.emplace_hint(out.end(), id, PeerUsage{p.rx, p.tx, month.rx, month.tx});
  }
  return out;
}

PeerTraffic TrafficOf(const std::string& id) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  auto it = s.state.find(id);
  return it == s.state.end() ? PeerTraffic{} : it->second;
}

void TrafficForget(const std::string& id) {
  Store& s = TheStore();
  std::lock_guard lock(s.mutex);
  if (s.state.erase(id) > 0) s.dirty = true;
}

lib::Result<void> TrafficSave(bool force) {
  std::lock_guard saving(SaveMutex());
  Store& s = TheStore();
  TrafficState copy;  // encoded outside the lock: a page or a fold never waits for the encoding
  {
    std::lock_guard lock(s.mutex);
    auto now = TrafficClock::now();
    if (!s.dirty) return {};
    if (!force && s.lastSave && now - *s.lastSave < kTrafficSaveEvery) return {};
    copy = s.state;
    s.dirty = false;
    s.lastSave = now;
  }
  auto file = EncodeTraffic(copy);
  copy = {};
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
  TrafficFoldNow(c->WgPeers, c->WgInterface);
  (void)TrafficSave(false);  // logged when it fails
}

void TrafficAtExit() {
  auto c = config::GetConfig();
  if (c) TrafficFoldNow(c->WgPeers, c->WgInterface);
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
