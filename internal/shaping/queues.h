// The speed limits on the host: the running tunnel's queues (plan.h lays
// them out) made at its start, changed for one peer at a save, removed at
// its stop, with the ifb device that carries the peers' uploads. Only what
// this console made is changed: the tunnel's root queue under the console's
// handle, and the ifb device it made (marked by its alias); no other
// interface's queues are touched. tc runs with argument lists, or many lines
// at once through `tc -batch -` on its standard input, never a shell. Nothing
// is run while no peer has a limit and the console made no queue. Each
// change is logged.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "lib/error/error.h"

namespace shaping {

// The queues made anew for the peers of inForce (the record as the device
// follows it: only its enabled peers count) on the running tunnel: what this
// console made before is removed first; with no limit nothing is made. An
// interface that already carries a root or ingress queue of another's is
// left as it is, the limits not applied (logged, returned).
lib::Result<void> Apply(const config::Config& inForce, const std::string& tunnel);

// One peer's limits changed on the running tunnel, the others' left as they
// are: peer is the record as the device is to follow it, nullptr when it is
// off the device (disabled, expired, deleted). The queues are made with the
// first limit and removed with the last.
lib::Result<void> PutPeer(const std::string& tunnel, const std::string& id, const config::WgPeer* peer);

// At the tunnel's stop: every queue this console made for it, and its ifb
// device, removed. Also at start-up, for an ifb device a crash left behind.
void Remove(const std::string& tunnel);

// A class of a device's HTB queue as the kernel reports it.
struct KernelClass {
  uint32_t minor = 0;
  uint64_t rateBits = 0;  // per second
  uint64_t sentBytes = 0;
};
// The classes under the console's root on dev (`tc -s class show`).
lib::Result<std::vector<KernelClass>> ReadClasses(const std::string& dev);
// The same read from tc's text.
std::vector<KernelClass> ParseClasses(std::string_view text);

// What the queues hold for one peer: its class number and limits.
struct Carried {
  uint32_t minor = 0;
  uint32_t downKbit = 0, upKbit = 0;
};
// The peer's class as this console made it; none when it has none.
std::optional<Carried> CarriedFor(const std::string& id);

}  // namespace shaping
