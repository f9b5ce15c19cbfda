// Forwarding for the tunnel's interfaces. IPv4 by the per-interface switches
// (/proc/sys/net/ipv4/conf/<interface>/forwarding), never the global one,
// which Docker and others rely on. IPv6 by its global switch, the only one
// the kernel forwards by, with router advertisements kept on the uplinks
// (accept_ra 2) before it goes on. What the console switched on is written
// first to a mark beside the tunnel's own (one for each family: the
// interface, the switch, its value before, and the boot), so that the stop,
// or the next start after a crash, puts back exactly that and nothing else.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace firewall {

inline constexpr std::string_view kSwitchRoot = "/proc/sys/net/ipv4/conf";
inline constexpr std::string_view kRunForwardingMark = "/run/tarnvel/forwarding";

// Where the mark lives: /run/tarnvel/forwarding in a "prod" build, else
// tarnvel.forwarding beside the configuration file.
std::string ForwardingMarkPath();
std::string ForwardingMarkPathFor(std::string_view mode, const std::string& configFile);

// The switches of ifaces that are off turned on, each recorded in the mark
// before it changes (a switch already recorded keeps its first value). The
// interfaces changed now; the error says which switch could not be read,
// recorded or written.
lib::Result<std::vector<std::string>> TurnOnForwarding(const std::vector<std::string>& ifaces,
                                                       const std::string& root, const std::string& mark);

// Every switch the mark records put back to its value before, where it is
// still as the console left it and the interface still exists; the mark
// removed. The interfaces put back. A mark from an earlier boot names
// nothing and is only removed. With the global switch (all) on by then,
// someone else wants forwarding everywhere, and nothing is put back.
std::vector<std::string> PutBackForwarding(const std::string& root, const std::string& mark);

inline constexpr std::string_view kSwitchRoot6 = "/proc/sys/net/ipv6/conf";
// The IPv6 mark: the IPv4 one's path with a 6.
std::string Forwarding6MarkPath();

// What changed of IPv6's switches.
struct Forwarding6 {
  bool forwarding = false;               // the global switch
  std::vector<std::string> acceptRA;     // uplinks set to take router advertisements while forwarding
  friend bool operator==(const Forwarding6&, const Forwarding6&) = default;
};

// The interfaces under root (a folder laid out as /proc/sys/net/ipv6/conf),
// sorted, but all, default, lo and tunnel: forwarding turns every one of them
// into a router, so every one that takes router advertisements now (an uplink
// whose first one has not come yet among them) must keep taking them.
std::vector<std::string> Interfaces6(const std::string& root, const std::string& tunnel);

// IPv6 forwarding on (root/all/forwarding), which makes every interface a
// router: one whose accept_ra is 1 then ignores router advertisements, and
// the switch itself drops the default routes they gave. So each of uplinks
// (the console passes Interfaces6) whose accept_ra is 1,
// and the default for interfaces made later, is set to 2 first. Each change
// is recorded in the mark before it is made. Nothing changes while the
// global switch is on already. The error says which switch failed.
lib::Result<Forwarding6> TurnOnForwarding6(const std::vector<std::string>& uplinks, const std::string& root,
                                           const std::string& mark);

// What the IPv6 mark records put back, where it is still as the console left
// it: forwarding first, then accept_ra; the mark removed. A mark from an
// earlier boot names nothing and is only removed.
Forwarding6 PutBackForwarding6(const std::string& root, const std::string& mark);

}  // namespace firewall
