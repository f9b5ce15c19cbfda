#include "internal/tunnel/owner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/device/interface.h"
#include "internal/device/peer_batch.h"
#include "internal/device/peers.h"
#include "internal/device/status.h"
#include "internal/firewall/table.h"
#include "internal/host/command_text.h"
#include "internal/host/resolver.h"
#include "internal/net/address_pool.h"
#include "internal/net/reach.h"
#include "internal/shaping/queues.h"
#include "internal/traffic/store.h"
#include "internal/traffic/quota.h"
#include "internal/tunnel/expiry.h"
#include "internal/tunnel/in_force.h"
#include "internal/tunnel/mark.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"

namespace tunnel {
namespace {

// A lock that can be waited for with a limit, built on a mutex and a
// condition variable rather than std::timed_mutex: libstdc++ takes a
// timed_mutex with a steady-clock limit through pthread_mutex_clocklock,
// which ThreadSanitizer does not see, so it would miss the order this lock
// gives and report its release as a fault.
class TimedLock {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    freed_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  template <class Rep, class Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> wait) {
    std::unique_lock guard(mu_);
    if (!freed_.wait_for(guard, wait, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mu_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
};

// Serialises every operation of this module: held through whole starts,
// stops, server changes and peer changes.
TimedLock& LifecycleMutex() {
  static TimedLock m;
  return m;
}

// Set by the stop at exit: a start still running starts no further PostUp line.
std::atomic<bool> g_exiting = false;

// The enabled peers the in-force check keeps off the running device, by ID,
// with why: the minute task puts back only these once they are in force
// again, never a peer missing from the device for another reason (refused
// by wg, removed by hand). Emptied at each start and stop. Changed under the
// lifecycle lock, and under a small lock of its own too, since the stop at
// exit may go on without the lifecycle lock.
class HeldOffPeers {
 public:
  void Hold(const std::string& id, const Standing& why) {
    std::lock_guard lock(mu_);
    held_[id] = why;
  }
  // Why the peer was held off, if it was; it is no longer.
  std::optional<Standing> Release(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = held_.find(id);
    if (it == held_.end()) return std::nullopt;
    Standing why = it->second;
    held_.erase(it);
    return why;
  }
  bool Holds(const std::string& id) {
    std::lock_guard lock(mu_);
    return held_.contains(id);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    held_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Standing> held_;
};

HeldOffPeers& HeldOff() {
  static HeldOffPeers held;
  return held;
}

// The log line of a peer the in-force check takes off the device.
std::string OffLine(const config::WgPeer& p, const Standing& why, const std::string& iface, const lib::Time& now) {
  if (why.expired) return "Peer " + p.Name + " expired on " + p.Expires + ": taken off " + iface;
  auto quota = traffic::QuotaOf(p);
  traffic::QuotaSpan span = traffic::PeriodOf(quota->period, quota->resetDay, traffic::DayNumber(now));
  return "peer " + p.Name + ": quota of " + quota->size.text + " used, off until " +
         (span.Turns() ? traffic::DayText(span.next) : "its use is reset");
}

// The log line of a peer the in-force check puts back, by why it was off.
std::string BackLine(const config::WgPeer& p, const Standing& was, const std::string& iface) {
  if (was.expired) return "Peer " + p.Name + " no longer expired: put on " + iface;
  return "peer " + p.Name + ": within its quota again, back on " + iface;
}

// The held-off peers of a start: those enabled in c that in force are not.
void HoldOffFor(const config::Config& c, const config::Config& inForce) {
  HeldOff().Clear();
  for (size_t i = 0; i < c.WgPeers.size() && i < inForce.WgPeers.size(); ++i) {
    if (c.WgPeers[i].Enabled && !inForce.WgPeers[i].Enabled) {
      HeldOff().Hold(c.WgPeers[i].ID, StandingOf(c.WgPeers[i], lib::Time::Now()));
    }
  }
}

// What this process put on the device: the interface and the server's
// settings as applied. Kept under its own small lock, so the dashboard can
// ask about it while a start or stop holds the lifecycle lock.
struct Applied {
  std::string iface;
  config::WgPeer self;
  std::string address;    // the interface's address (device::InterfaceAddress)
  std::string connected;  // its connected network: peers' networks inside it were given no route
};

Applied AppliedFrom(const std::string& iface, const config::Config& c) {
  return Applied{iface, device::WithPortInUse(c.WgSelf), device::InterfaceAddress(c), device::ConnectedNetwork(c)};
}

std::mutex& AppliedMutex() {
  static std::mutex m;
  return m;
}

std::optional<Applied>& AppliedState() {
  static std::optional<Applied> applied;
  return applied;
}

std::optional<Applied> GetApplied() {
  std::lock_guard lock(AppliedMutex());
  return AppliedState();
}

void SetApplied(std::optional<Applied> applied) {
  std::lock_guard lock(AppliedMutex());
  AppliedState() = std::move(applied);
}

// The interface this console may change: the one this process started or
// adopted, else the one the mark names (taken over); empty when none.
std::string OwnedInterface() {
  if (auto applied = GetApplied()) return applied->iface;
  return MarkedInterface().value_or("");
}

// Asked of the link by its name: the device's peers are never listed for it.
bool IsUp(const std::string& iface) { return device::WgInterfaceExists(iface); }

// The connected network of what this process applied; empty (every network
// routed) for a tunnel taken over before this process applied anything.
std::string AppliedConnected() {
  auto applied = GetApplied();
  return applied ? applied->connected : std::string();
}

// The interface this console may change when it is up; empty otherwise.
std::string OwnedRunning() {
  std::string iface = OwnedInterface();
  return iface.empty() || !IsUp(iface) ? "" : iface;
}

// The configuration as stored now, read inside the lock; why not, logged.
lib::Result<config::SharedConfig> ReadStoredConfig() {
  auto c = config::GetConfig();
  if (!c) lib::log::Print("WireGuard left as it is: " + c.error().reason);
  return c;
}

// The device's counters are read before and after a change of the device,
// so that one made anew is never mistaken for the old one still counting.
void FoldDeviceTraffic(const config::Config& c) { traffic::TrafficFoldNow(c.WgPeers, c.WgInterface); }

host::Deadline HooksDeadline() { return std::chrono::steady_clock::now() + host::kHooksLimit; }

// A bring-up that failed, with the reason logged. On an interface this start
// made, what it made is taken down again (PreDown for the PostUp that ran,
// the interface deleted, its mark cleared): no device stays up that answers
// no one. One that already ran is left as it was; the key and port it holds
// are not known, so a restart stays needed until one applies them.
void FailedStart(const config::Config& c, bool created, const lib::Error& why) {
  lib::log::Print("WireGuard not started: " + why.reason +
                  (created ? "" : "; " + c.WgInterface + " was running and is left as it was"));
  if (!created) {
    Applied kept = GetApplied().value_or(AppliedFrom(c.WgInterface, c));
    kept.self.PrivateKey = kept.self.PublicKey = kept.self.ListenPort = "";
    SetApplied(kept);
    return;
  }
  device::WgTakeDown(c, HooksDeadline());
  SetApplied(std::nullopt);
  if (!device::WgInterfaceExists(c.WgInterface) && MarkedInterface() == c.WgInterface) ClearMark();
}

// created: this start made the interface, so its PostUp runs; on one that
// already runs they ran when it was made. Everything is programmed once.
bool StartLocked(const config::Config& c, bool created) {
  FoldDeviceTraffic(c);
  if (auto up = device::WgBringUp(c, created, &g_exiting); !up) {
    FailedStart(c, created, up.error());
    return false;
  }
  SetApplied(AppliedFrom(c.WgInterface, c));
  (void)firewall::Apply(c, c.WgInterface);
  (void)shaping::Apply(c, c.WgInterface);
  FoldDeviceTraffic(c);
  return true;
}

void RefuseForeign(const std::string& iface, const std::string& action) {
  lib::log::Print("WireGuard not " + action + ": " + TunnelForeignReason(iface));
}

// The interface marked as this console's, then made: a crash in between
// leaves a mark of nothing, which the next start clears, never an interface
// it would take for another tool's. False (logged, the mark cleared) when it
// cannot be made, so nothing is programmed on what another tool may have
// made meanwhile.
bool CreateOwned(const std::string& iface) {
  // Without the mark the tunnel still runs, but a restarted console leaves it alone.
  if (auto marked = MarkOwned(iface); !marked) {
    lib::log::Print("Could not mark " + iface + " as this console's: " + marked.error().reason);
  }
  if (auto made = device::WgInterfaceAdd(iface); !made) {
    ClearMark();
    lib::log::Print("WireGuard not started: could not create " + iface + ": " + made.error().reason);
    return false;
  }
  return true;
}

// The owned interface iface taken down; the mark cleared once it is gone,
// unless it names another interface by now (one just taken over).
void StopLocked(config::Config c, const std::string& iface, host::Deadline hooksDeadline) {
  c.WgInterface = iface;
  FoldDeviceTraffic(c);
  shaping::Remove(iface);
  device::WgStop(c, hooksDeadline);
  firewall::Remove();
  FoldDeviceTraffic(c);
  SetApplied(std::nullopt);
  HeldOff().Clear();
  if (!device::WgInterfaceExists(iface) && MarkedInterface().value_or(iface) == iface) ClearMark();
}

TunnelOutcome StartIfReady(const config::Config& c) {
  if (std::string why = TunnelNotReady(c); !why.empty()) {
    lib::log::Print("WireGuard not started: " + why);
    return TunnelOutcome::NotReady;
  }
  bool exists = device::WgInterfaceExists(c.WgInterface);
  if (exists && !TunnelOwns(c.WgInterface)) {
    RefuseForeign(c.WgInterface, "started");
    return TunnelOutcome::NotOwned;
  }
  // The console's tunnel still on an earlier name comes down first: once the
  // new one is made and marked, nothing would ever stop the old one.
  if (std::string old = OwnedInterface(); !old.empty() && old != c.WgInterface && device::WgInterfaceExists(old)) {
    lib::log::Print("Stopping " + old + " first: the interface name is now " + c.WgInterface);
    StopLocked(c, old, HooksDeadline());
  }
  if (!exists && !CreateOwned(c.WgInterface)) return TunnelOutcome::Failed;
  config::Config inForce = InForce(c, lib::Time::Now());
  if (!StartLocked(inForce, !exists)) return TunnelOutcome::Failed;
  HoldOffFor(c, inForce);
  return TunnelOutcome::Done;
}

// Logs and records one applied change, or why it failed; true when applied.
bool Report(ServerApplied& out, const std::string& iface, const std::string& what, const lib::Result<void>& done) {
  if (!done) {
    lib::log::Print("Could not apply to " + iface + ": " + what + ": " + done.error().reason);
    return false;
  }
  std::string line = "Applied to " + iface + ": " + what;
  lib::log::Print(line);
  out.changes.push_back(std::move(line));
  return true;
}

// Each step applies what changed from was to now; what it could not apply
// keeps was's value in kept, the record of what the device holds.
// Private key and listen port, only what changed, in one `wg set`.
void ApplyKeyAndPort(ServerApplied& out, const std::string& iface, const config::WgPeer& was,
                     const config::WgPeer& now, config::WgPeer& kept) {
  bool key = was.PrivateKey != now.PrivateKey, port = was.ListenPort != now.ListenPort;
  if (!key && !port) return;
  auto err = device::WgSelfSet(iface, now, key, port);
  if (key && !Report(out, iface, "a new private key (public key " + now.PublicKey + ")", err)) {
    kept.PrivateKey = was.PrivateKey;
    kept.PublicKey = was.PublicKey;
  }
  if (port && !Report(out, iface, "listen port " + now.ListenPort, err)) kept.ListenPort = was.ListenPort;
}

// A record that stands for one route in a route batch: added when on.
config::WgPeer RouteOf(const std::string& network, bool on) {
  config::WgPeer p;
  p.AllowedIPs = network;
  p.Enabled = on;
  return p;
}

// The peers' routes moved with a new connected network: a network it now
// covers loses the route this console gave it, one it no longer covers gets
// one. All in one batch per family.
void MoveRoutes(const std::string& iface, const std::vector<config::WgPeer>& peers, const std::string& was,
                const std::string& now) {
  std::vector<config::WgPeer> moved;
  for (const config::WgPeer& peer : peers) {
    if (!peer.Enabled) continue;
    std::vector<std::string> before = device::RoutedNetworks(peer.AllowedIPs, was);
    for (const std::string& network : device::RoutedNetworks(peer.AllowedIPs, now)) {
      if (std::find(before.begin(), before.end(), network) == before.end()) moved.push_back(RouteOf(network, true));
    }
    std::vector<std::string> after = device::RoutedNetworks(peer.AllowedIPs, now);
    for (const std::string& network : before) {
      if (std::find(after.begin(), after.end(), network) == after.end()) moved.push_back(RouteOf(network, false));
    }
  }
  device::WgRoutesUpdateAll(iface, moved);
}

// The interface's address (with the client network's prefix when stored
// bare); the connected network and the routes of the peers on the device
// (those in force of before, the record before the save) follow it.
void ApplyAddress(ServerApplied& out, Applied& running, const config::Config& c, const config::Config& before,
                  Applied& kept) {
  std::string now = device::InterfaceAddress(c), was = running.address;
  if (net::CanonicalList(was) == net::CanonicalList(now) && !now.empty()) return;
  if (was == now) return;
  const std::string& iface = running.iface;
  // Only the addresses that changed, of either family. The old ones go
  // first: in one network the new one would be its secondary, which the
  // kernel deletes with it (one already gone is no matter). Put back when a
  // new one fails.
  std::string gone = net::JoinList(net::ItemsNotIn(was, now)), added = net::JoinList(net::ItemsNotIn(now, was));
  if (!gone.empty()) (void)device::WgDeleteAddress(iface, gone);
  auto done = device::WgReplaceAddress(iface, added);
  if (!done && !gone.empty()) (void)device::WgReplaceAddress(iface, gone);
  std::string what = "address " + now + (was.empty() ? "" : " (was " + was + ")");
  if (!Report(out, iface, what, done)) {
    kept.self.Address = running.self.Address;
    return;
  }
  kept.address = now;
  kept.connected = device::ConnectedNetwork(c);
  if (kept.connected == running.connected) return;
  MoveRoutes(iface, InForce(before, lib::Time::Now()).WgPeers, running.connected, kept.connected);
}

void ApplyDNS(ServerApplied& out, const std::string& iface, const config::WgPeer& was,
              const config::WgPeer& now, config::WgPeer& kept) {
  if (was.DNS == now.DNS) return;
  auto done = now.DNS.empty() ? host::RestoreDNS(iface) : host::ConfigureDNS(iface, now.DNS);
  bool ok = Report(out, iface, now.DNS.empty() ? "DNS restored" : "DNS " + now.DNS, done);
  if (!ok) kept.DNS = was.DNS;
}

}  // namespace

bool OnlyARestartApplies(const std::string& runningIface, const config::WgPeer& running, const config::Config& c) {
  return runningIface != c.WgInterface || running.PostUp != c.WgSelf.PostUp ||
         running.PreDown != c.WgSelf.PreDown;
}

bool RestartNeededFor(const std::string& runningIface, const config::WgPeer& running, const std::string& runningAddress,
                      const config::Config& stored) {
  config::WgPeer now = device::WithPortInUse(stored.WgSelf);
  return OnlyARestartApplies(runningIface, running, stored) || running.PrivateKey != now.PrivateKey ||
         running.ListenPort != now.ListenPort ||
         net::CanonicalList(runningAddress) != net::CanonicalList(device::InterfaceAddress(stored)) ||
         running.DNS != now.DNS;
}

std::string TunnelNotReady(const config::Config& c) {
  if (!config::IsSetUp(c)) return "the console is not set up yet";
  if (c.WgInterface.empty()) return "no interface name (WgInterface) is stored";
  if (c.WgSelf.Address.empty()) return "the server has no private address";
  if (c.WgSelf.PrivateKey.empty()) return "the server has no private key";
  return {};
}

std::string TunnelForeignReason(const std::string& iface) {
  return iface + " exists and this console did not create it, so it is left as it is. To run it from here, "
         "take it over (Take over, on the dashboard); or choose another interface name on the server page.";
}

std::string TunnelOwnedInterface() { return OwnedInterface(); }

bool TunnelOwns(const std::string& iface) {
  if (iface.empty()) return false;
  auto applied = GetApplied();
  if (applied && applied->iface == iface) return true;
  return MarkedInterface() == iface;
}

std::optional<std::string> TunnelAdopt() {
  std::lock_guard lock(LifecycleMutex());
  for (const std::string& left : lib::fs::RemoveLeftoverTemps(TunnelMarkPath())) {
    lib::log::Print("Removed " + left + ", left by an interrupted write");
  }
  auto iface = MarkedInterface();
  auto c = config::ReadConfig();
  if (!iface) {
    ClearMark();  // a mark from an earlier boot, or one that names nothing
    firewall::Remove();
    if (c) shaping::Remove((*c)->WgInterface);
    return std::nullopt;
  }
  if (!device::WgInterfaceExists(*iface)) {
    lib::log::Print("The tunnel this console started on " + *iface + " is gone; its mark is cleared");
    ClearMark();
    firewall::Remove();
    shaping::Remove(*iface);
    return std::nullopt;
  }
  // The settings it runs with are taken to be the stored ones.
  SetApplied(c ? AppliedFrom(*iface, **c) : Applied{*iface, config::WgPeer{}, {}, {}});
  lib::log::Print("Adopted " + *iface + ": this console started it before it restarted");
  // Its speed limits are made anew: what this process knew of them went with the one before.
  if (c) (void)shaping::Apply(InForce(**c, lib::Time::Now()), *iface);
  return iface;
}

TunnelOutcome TunnelStart() {
  std::lock_guard lock(LifecycleMutex());
  auto stored = ReadStoredConfig();
  if (!stored) return TunnelOutcome::Failed;
  config::SharedConfig c = *stored;
  return StartIfReady(*c);
}

namespace {

// Why nothing is stopped: an interface of the stored name that is not this
// console's is refused (logged), and no interface is nothing to do.
TunnelOutcome NothingOwnedToStop() {
  auto c = config::ReadConfig();
  if (c && !(*c)->WgInterface.empty() && device::WgInterfaceExists((*c)->WgInterface)) {
    RefuseForeign((*c)->WgInterface, "stopped");
    return TunnelOutcome::NotOwned;
  }
  return TunnelOutcome::NothingToChange;
}

// The stop of the tunnel this console owns, with the lifecycle lock held (or,
// at exit, given up on). atExit: with none owned nothing at all is done.
TunnelOutcome StopWith(const std::function<void(const std::string& iface)>& before, host::Deadline hooksDeadline,
                       bool atExit) {
  std::string iface = OwnedInterface();
  if (iface.empty()) return atExit ? TunnelOutcome::NothingToChange : NothingOwnedToStop();
  auto c = config::GetConfig();
  auto applied = GetApplied();
  // A configuration that cannot be read still lets the tunnel this process
  // started come down, with the settings it was started with.
  config::Config stop = c ? **c : config::Config{};
  if (!c) {
    lib::log::Print("Stopping WireGuard with the settings it was started with: " + c.error().reason);
    if (applied) stop.WgSelf = applied->self;
  }
  if (before) before(iface);
  StopLocked(stop, iface, hooksDeadline);
  return TunnelOutcome::Done;
}

}  // namespace

TunnelOutcome TunnelStop(const std::function<void(const std::string& iface)>& before) {
  std::lock_guard lock(LifecycleMutex());
  return StopWith(before, HooksDeadline(), false);
}

TunnelOutcome TunnelStopAtExit(const std::function<void(const std::string& iface)>& before) {
  g_exiting = true;
  std::unique_lock lock(LifecycleMutex(), std::defer_lock);
  if (!lock.try_lock_for(kExitLockWait)) {
    lib::log::Print("Stopping WireGuard without waiting any longer for the operation still running");
  }
  return StopWith(before, std::chrono::steady_clock::now() + kExitHooksLimit, true);
}

void CleanupOnExit() {
  // Once per process: a signal during the guard's clean-up waits for it.
  static std::once_flag once;
  std::call_once(once, [] {
    TunnelStopAtExit([](const std::string& iface) { host::PrintStdout("Stopping WireGuard on " + iface + "\n"); });
  });
}

TunnelOutcome TunnelRestart() {
  std::lock_guard lock(LifecycleMutex());
  auto stored = ReadStoredConfig();
  if (!stored) return TunnelOutcome::Failed;
  config::SharedConfig c = *stored;
  if (std::string iface = OwnedInterface(); !iface.empty()) StopLocked(*c, iface, HooksDeadline());
  return StartIfReady(*c);
}

TunnelOutcome TunnelRestartIfRunning() {
  std::lock_guard lock(LifecycleMutex());
  std::string iface = OwnedRunning();
  if (iface.empty()) return TunnelOutcome::NothingToChange;
  auto stored = ReadStoredConfig();
  if (!stored) return TunnelOutcome::Failed;
  config::SharedConfig c = *stored;
  StopLocked(*c, iface, HooksDeadline());
  return StartIfReady(*c);
}

TunnelOutcome TunnelAutostart() {
  std::lock_guard lock(LifecycleMutex());
  auto stored = ReadStoredConfig();
  if (!stored) return TunnelOutcome::Failed;
  config::SharedConfig c = *stored;
  if (!c->AutoStart) return TunnelOutcome::NothingToChange;
  return StartIfReady(*c);
}

namespace {

// The stored server settings applied to the running device, step by step;
// what the device holds afterwards (the old value of a change that failed,
// and of what only a restart applies). before: the record before the save,
// whose peers in force are the ones on the device.
Applied ApplyServerChanges(ServerApplied& out, Applied running, const config::Config& c,
                           const config::Config& before) {
  config::WgPeer now = device::WithPortInUse(c.WgSelf);
  Applied kept = running;
  kept.self = now;
  kept.self.PostUp = running.self.PostUp;
  kept.self.PreDown = running.self.PreDown;
  ApplyKeyAndPort(out, running.iface, running.self, now, kept.self);
  ApplyAddress(out, running, c, before, kept);
  ApplyDNS(out, running.iface, running.self, now, kept.self);
  return kept;
}

}  // namespace

ServerApplied TunnelApplyServer(const config::Config& before) {
  std::lock_guard lock(LifecycleMutex());
  ServerApplied out;
  auto stored = ReadStoredConfig();
  if (!stored) {
    out.outcome = TunnelOutcome::Failed;
    return out;
  }
  config::SharedConfig c = *stored;
  auto applied = GetApplied();
  std::string owned = OwnedInterface();
  if (owned.empty()) return out;  // applied at the next start; nothing else is changed
  Applied running = applied ? *applied : AppliedFrom(owned, before);
  if (!IsUp(running.iface)) return out;
  Applied kept = ApplyServerChanges(out, running, *c, before);
  if (OnlyARestartApplies(running.iface, running.self, *c)) {
    lib::log::Print("Saved; " + running.iface + " applies the interface name, PostUp and PreDown at its next start");
  }
  SetApplied(kept);
  (void)firewall::Apply(*c, running.iface);
  out.restartNeeded = RestartNeededFor(kept.iface, kept.self, kept.address, *c);
  if (!out.changes.empty() || out.restartNeeded) out.outcome = TunnelOutcome::Done;
  return out;
}

bool TunnelRestartNeeded(const config::Config& stored) {
  auto applied = GetApplied();
  return applied && RestartNeededFor(applied->iface, applied->self, applied->address, stored);
}

TunnelOutcome TunnelPutPeer(const std::string& id, const std::optional<config::WgPeer>& before) {
  std::lock_guard lock(LifecycleMutex());
  auto stored = ReadStoredConfig();
  if (!stored) return TunnelOutcome::Failed;
  config::SharedConfig c = *stored;
  std::string iface = OwnedRunning();
  if (iface.empty()) return TunnelOutcome::NothingToChange;
  const config::WgPeer* peer = nullptr;
  for (const config::WgPeer& p : c->WgPeers) {
    if (p.ID == id) peer = &p;
  }
  std::string connected = AppliedConnected();
  if (before && (!peer || before->PublicKey != peer->PublicKey)) {
    (void)device::WgPeerDrop(iface, *before, connected);  // the old key keeps no access
  } else if (before && peer) {
    std::vector<std::string> now = device::RoutedNetworks(peer->AllowedIPs, connected);
    for (const std::string& network : device::RoutedNetworks(before->AllowedIPs, connected)) {
      if (std::find(now.begin(), now.end(), network) == now.end()) device::WgRouteUpdate(iface, network, false);
    }
  }
  if (!peer) {  // deleted meanwhile
    (void)shaping::PutPeer(iface, id, nullptr);
    return TunnelOutcome::Done;
  }
  // Its reach on the board before the peer is: never a moment without its rules.
  (void)firewall::Apply(*c, iface);
  Standing standing = StandingOf(*peer, lib::Time::Now());
  // Its limits before it is on, and after it is off: never a moment unlimited.
  if (standing.InForce()) (void)shaping::PutPeer(iface, id, peer);
  // One device operation for the peer: one `wg set` on, or one removal off.
  HeldOff().Release(id);
  if (standing.InForce()) {
    if (!device::WgPeerAdd(iface, *peer, connected)) return TunnelOutcome::Failed;
  } else {
    if (!standing.disabled) HeldOff().Hold(id, standing);
    if (!standing.disabled && !standing.expired) lib::log::Print(OffLine(*peer, standing, iface, lib::Time::Now()));
    (void)device::WgPeerDrop(iface, *peer, connected);
    (void)shaping::PutPeer(iface, id, nullptr);
  }
  return TunnelOutcome::Done;
}

void TunnelTakeImport(const config::Config& before, const std::vector<std::string>& ids) {
  TunnelApplyServer(before);
  std::lock_guard lock(LifecycleMutex());
  auto stored = ReadStoredConfig();
  if (!stored) return;
  config::SharedConfig c = *stored;
  std::string iface = OwnedRunning();
  if (iface.empty()) return;
  // One read of the file and one batch for all of them: an import of
  // thousands of peers is not thousands of reads and commands.
  std::set<std::string> wanted(ids.begin(), ids.end());
  std::vector<config::WgPeer> added;
  config::Config now = InForce(std::move(*c), lib::Time::Now());
  for (config::WgPeer& p : now.WgPeers) {
    if (wanted.contains(p.ID)) added.push_back(std::move(p));
  }
  if (auto all = device::WgPeersAddAll(iface, added, AppliedConnected()); !all) lib::log::Print("Import: " + all.error().reason);
}

TunnelOutcome TunnelDropPeer(const config::WgPeer& peer) {
  std::lock_guard lock(LifecycleMutex());
  HeldOff().Release(peer.ID);
  std::string iface = OwnedRunning();
  if (iface.empty()) return TunnelOutcome::NothingToChange;
  (void)device::WgPeerDrop(iface, peer, AppliedConnected());
  (void)shaping::PutPeer(iface, peer.ID, nullptr);
  return TunnelOutcome::Done;
}

namespace {

// The peers on the device iface, by public key; none when it does not run.
// Asked of the WireGuard devices alone, so the minute costs no command.
std::optional<std::map<std::string, device::CPeer>> PeersOn(const std::string& iface, const lib::Time& now) {
  device::WgDevices devices = device::ReadWgDevices();
  if (iface.empty() || !device::IsWgRunning(devices, iface)) return std::nullopt;
  for (auto& d : devices) {
    if (d.Name == iface) return device::GetWGCache(device::WgDevices{d}, now);
  }
  return std::map<std::string, device::CPeer>{};
}

}  // namespace

namespace {

// One enabled peer of the minute's check, standing as it does at now: taken
// off when on the device and not in force, put back when this check held it
// off and it is in force again. Whether the device changed.
bool FollowStanding(const config::WgPeer& p, const Standing& standing, bool present, const std::string& iface,
                    const lib::Time& now) {
  if (!standing.InForce()) {
    HeldOff().Hold(p.ID, standing);
    if (!present) return false;
    lib::log::Print(OffLine(p, standing, iface, now));
    (void)device::WgPeerDrop(iface, p, AppliedConnected());
    (void)shaping::PutPeer(iface, p.ID, nullptr);
    return true;
  }
  auto was = HeldOff().Release(p.ID);
  if (!was || present) return false;
  lib::log::Print(BackLine(p, *was, iface));
  (void)shaping::PutPeer(iface, p.ID, &p);
  (void)device::WgPeerAdd(iface, p, AppliedConnected());
  return true;
}

}  // namespace

int TunnelApplyInForce(const lib::Time& now) {
  std::lock_guard lock(LifecycleMutex());
  auto stored = ReadStoredConfig();
  if (!stored) return 0;
  config::SharedConfig c = *stored;
  std::string iface = OwnedInterface();
  auto on = PeersOn(iface, now);
  if (!on) return 0;
  std::map<std::string, int64_t> use = QuotaUses(c->WgPeers, now);
  int changed = 0;
  bool quotaUsed = false;
  for (const config::WgPeer& p : c->WgPeers) {
    if (p.PublicKey.empty()) continue;
    if (!p.Enabled) {
      HeldOff().Release(p.ID);  // the switch's own: a save puts it on and off
      continue;
    }
    auto used = use.find(p.ID);
    Standing standing = StandingOf(p, now, used == use.end() ? 0 : used->second);
    if (!FollowStanding(p, standing, on->contains(p.PublicKey), iface, now)) continue;
    ++changed;
    quotaUsed = quotaUsed || standing.overQuota;
  }
  // A crash from here on must not forgive the use that took a peer off.
  if (quotaUsed) (void)traffic::TrafficSave(true);
  return changed;
}

TunnelOutcome TunnelResetUse(const std::string& id) {
  std::lock_guard lock(LifecycleMutex());
  auto stored = ReadStoredConfig();
  if (!stored) return TunnelOutcome::Failed;
  config::SharedConfig c = *stored;
  auto peer = std::find_if(c->WgPeers.begin(), c->WgPeers.end(), [&](const config::WgPeer& p) { return p.ID == id; });
  if (peer == c->WgPeers.end()) return TunnelOutcome::NothingToChange;
  std::string iface = OwnedRunning();
  // What the device counted until now is forgiven with the rest.
  if (!iface.empty()) FoldDeviceTraffic(*c);
  lib::Time now = lib::Time::Now();
  if (traffic::TrafficResetUse(id, traffic::DayNumber(now))) (void)traffic::TrafficSave(true);
  lib::log::Print("peer " + peer->Name + ": use reset");
  if (iface.empty() || !HeldOff().Holds(id) || !StandingOf(*peer, now).InForce()) return TunnelOutcome::Done;
  Standing was = HeldOff().Release(id).value_or(Standing{});
  lib::log::Print(BackLine(*peer, was, iface));
  (void)shaping::PutPeer(iface, id, &*peer);
  if (!device::WgPeerAdd(iface, *peer, AppliedConnected())) return TunnelOutcome::Failed;
  return TunnelOutcome::Done;
}

}  // namespace tunnel
