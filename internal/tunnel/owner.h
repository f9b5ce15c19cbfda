// The running tunnel's one owner: start, stop, autostart, the stop at exit, a
// server change applied to the running device, a peer put on, changed on or
// dropped from it, and peers no longer in force (in_force.h) taken off it
// (such a peer never goes on). Every operation holds the one lifecycle lock and reads
// the configuration afresh inside it, so no two sequences mix and a request's
// stale copy never reaches the device (a start cannot re-add a peer that a
// save or delete has just taken out of the file).
// Only an interface this console made (or was given by a takeover) is ever
// changed: the one this process started, or the one the mark names
// (mark.h), which a start that creates the interface writes and a stop
// that deletes it clears. Any other interface of the stored name is left as
// it is, and the start or stop says why.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "lib/time/time.h"

namespace tunnel {

enum class TunnelOutcome {
  Done,             // the device now follows the stored configuration
  NothingToChange,  // the tunnel is not running, or nothing that reaches it changed
  NotReady,         // the stored configuration cannot run a tunnel yet (logged)
  Failed,           // the configuration could not be read, the interface made or its key and port set (logged)
  NotOwned,         // the interface exists and is not this console's: left as it is (logged)
};

// Why the stored configuration cannot run a tunnel yet (no account, no server
// address or key, no interface name); empty when it can.
std::string TunnelNotReady(const config::Config& c);

// What the log and the dashboard say about an interface of the stored name
// that is not this console's, with the ways on.
std::string TunnelForeignReason(const std::string& iface);
// Whether iface is this console's: started or adopted by this process, or named by the mark.
bool TunnelOwns(const std::string& iface);
// The interface this console owns (started, adopted or marked), whatever
// name is stored now; empty when none.
std::string TunnelOwnedInterface();
// At start-up, before anything else touches the tunnel: an interface the mark
// names that still exists counts as started by this process (its DNS switch
// and PreDown are undone at its stop); a mark whose interface is gone, or
// that names nothing, is cleared. The adopted interface, if any.
std::optional<std::string> TunnelAdopt();

// The tunnel brought up from the stored configuration: refused (NotOwned) on
// an interface of that name that is not this console's; one that is missing
// is created and marked, and only then run PostUp. The console's own tunnel
// still running under an earlier interface name is stopped first. On one
// that runs and is this console's, the address, key, port, DNS and peers are
// programmed again, once, and PostUp is not run. A key and port that wg
// refuses fail the start (Failed, "WireGuard not started: " and the reason
// logged): an interface the start made is taken down again (PreDown, deleted,
// mark cleared); one that already ran is left as it was, with a restart needed.
TunnelOutcome TunnelStart();
// Down (DNS restored, PreDown run, the interface deleted, the mark cleared):
// the interface this console owns. With none, nothing is done (NotOwned when
// an interface of the stored name exists). before runs first, with that
// interface's name.
TunnelOutcome TunnelStop(const std::function<void(const std::string& iface)>& before = {});
// The stop at the end of the process: as TunnelStop, and nothing at all (no
// command, before not run) when this console owns no tunnel. Bounded as a
// whole to fit well inside the service manager's stop limit whatever the
// administrator's lines do: a start still running starts no further PostUp
// line, the lock is waited for at most kExitLockWait, PreDown gets at most
// kExitHooksLimit in all; what was cut short is logged.
inline constexpr std::chrono::seconds kExitLockWait{15};
inline constexpr std::chrono::seconds kExitHooksLimit{20};
TunnelOutcome TunnelStopAtExit(const std::function<void(const std::string& iface)>& before);
// The clean-up action the program registers, once per process: re-reads the
// configuration, prints "Stopping WireGuard on <interface>" and stops the
// tunnel within the bounds of TunnelStopAtExit.
void CleanupOnExit();
// Stop of the owned tunnel, then start from the stored configuration.
TunnelOutcome TunnelRestart();
// Start when AutoStart is on and the configuration can run a tunnel; at
// start-up and right after first-run setup.
TunnelOutcome TunnelAutostart();

// What saving the server record did to the running tunnel.
struct ServerApplied {
  TunnelOutcome outcome = TunnelOutcome::NothingToChange;
  std::vector<std::string> changes;  // one line per change applied (each logged)
  bool restartNeeded = false;        // a change that only a restart applies
};
// Applies the stored server settings to the running device: private key and
// listen port (wg set), address (ip address replace, the old one removed), DNS.
// Peers stay as they are; an interface that is not this console's is left
// alone. before: the server's settings as they were before the save, used
// when this process did not start the running tunnel (one taken over).
ServerApplied TunnelApplyServer(const config::Config& before);

// Whether the running tunnel differs from the stored settings in a way only a
// restart applies (interface name, PostUp, PreDown), or in a change that could
// not be applied; false while nothing runs that this process started.
bool TunnelRestartNeeded(const config::Config& stored);
// The decisions behind it, pure: running is the server as applied to the
// interface runningIface, which holds runningAddress. Whether only a restart
// applies the stored settings (interface name, PostUp, PreDown); whether the
// device differs from them in anything (those, or a key, port, interface
// address or DNS not applied).
bool OnlyARestartApplies(const std::string& runningIface, const config::WgPeer& running, const config::Config& stored);
bool RestartNeededFor(const std::string& runningIface, const config::WgPeer& running, const std::string& runningAddress,
                      const config::Config& stored);
// After the file was replaced whole (a restore): the tunnel this console owns,
// when it runs, stopped and started on the new file; nothing otherwise.
TunnelOutcome TunnelRestartIfRunning();

// The stored peer with this ID put on the running device as stored (enabled:
// on, with its routes, in one `wg set`; disabled: off). Whether the tunnel
// runs is asked of the interface by its name, never by listing its peers. before: its record before the save,
// whose old key and routes are taken off when they changed.
TunnelOutcome TunnelPutPeer(const std::string& id, const std::optional<config::WgPeer>& before);
// An import just saved, taken by the running device without a restart: the
// server's settings applied as TunnelApplyServer does, then the new peers
// (by ID) put on in one batch (device::WgPeersAddAll).
void TunnelTakeImport(const config::Config& before, const std::vector<std::string>& ids);
// A peer deleted from the file taken off the running device, routes first.
TunnelOutcome TunnelDropPeer(const config::WgPeer& peer);

// The passing of time and of traffic applied to the running device, by the
// one in-force check (in_force.h): an enabled peer that is on the device and
// no longer in force (its expiry date began, its quota used up) is taken
// off; one that this check took off and that is in force again (a new
// date, the quota's period turned, the clock set back) is put back; each
// logged. A peer missing from the device for any other reason (refused by
// wg, removed by hand) is left as it is. How many were changed.
int TunnelApplyInForce(const lib::Time& now);

// "Reset use" of a peer's quota: what the device counted so far folded in,
// then all its use in the period forgiven (the state file written at once),
// and the peer put back on the running device when that brings it into force.
TunnelOutcome TunnelResetUse(const std::string& id);

}  // namespace tunnel
