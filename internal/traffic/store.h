// The process's one copy of the peers' traffic (see ledger.h) and its
// state file beside the configuration: read once at start (a missing or
// damaged file costs the history, never the start, and is logged), folded
// from the device once a minute and around each change of the device, each
// peer's going online or offline logged as it is found there (a
// view only adds what the device counted since, for what it shows), and written through a rename only
// when it changed, at most every kTrafficSaveEvery and at a clean stop, so an
// SD card is not worn by it. The file is encoded once per write, a slice of
// peers at a time under the lock and compressed outside it, so the state is
// never copied whole and a page never waits for the whole encoding.
#pragma once
#include <chrono>
#include <map>
#include <span>
#include <string>

#include "config/config.h"
#include "internal/device/status.h"
#include "internal/traffic/ledger.h"

namespace traffic {

inline constexpr std::chrono::minutes kTrafficSaveEvery{15};

// The state file: "tarnvel-traffic.state" in the configuration file's folder.
std::string TrafficFile();

// Reads the state file into the process's copy (once, at start), removing
// temporary files an interrupted write left; logs a missing or damaged file.
void TrafficLoad();

// Folds a reading of the devices, taken at readAt (a monotonic time taken
// before reading), into the copy: the device named iface, the stored peers.
// A reading older than one already folded is dropped, so a slow reader never
// counts a device's counters twice across a restart.
using TrafficClock = std::chrono::steady_clock;
void TrafficFold(const std::vector<config::WgPeer>& peers, const device::WgDevices& devices, const std::string& iface,
                 TrafficClock::time_point readAt);
// The same with the devices read now.
void TrafficFoldNow(const std::vector<config::WgPeer>& peers, const std::string& iface);

// The usage of the given peers, by ID, as the pages show it: what is kept
// and what the device named iface counted since the last fold, as the next
// fold will add it. Only these peers are looked at and nothing is folded,
// so a page of the dashboard costs its own peers, whatever their number.
std::map<std::string, PeerUsage> TrafficUsageOf(std::span<const config::WgPeer* const> peers,
                                                const device::WgDevices& devices, const std::string& iface,
                                                const lib::Time& now);
// One peer's whole record (empty when it has none).
PeerTraffic TrafficOf(const std::string& id);

// Quota use. For each given peer with a quota, by ID: its use in the period
// that holds today, as the last fold left it (nothing the device counted
// since is in it).
std::map<std::string, int64_t> TrafficPeriodUse(std::span<const config::WgPeer* const> peers, int64_t today);
// The peer's use so far forgiven ("Reset use"): a mark left at today (the
// file follows at its next write). False when the peer has no record yet,
// which has nothing to forgive.
bool TrafficResetUse(const std::string& id, int64_t today);

// A deleted peer's history dropped (the file follows at its next write).
void TrafficForget(const std::string& id);

// Writes the copy when it changed since the last write and that write is at
// least kTrafficSaveEvery old (or always, when forced). Succeeds when written
// or nothing was due; a failure is logged ("Traffic totals not saved: ...")
// and returned, and the copy stays due.
lib::Result<void> TrafficSave(bool force);

// The minute's work: the configuration and device read and folded, and the
// file written when due.
void TrafficTick();
// At a clean stop, after the tunnel went down: the last reading kept.
void TrafficAtExit();

// The copy, for tests: replaced whole, and the save clock reset.
void TrafficReset(TrafficState state = {});

}  // namespace traffic
