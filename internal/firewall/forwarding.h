// IPv4 forwarding for the tunnel's interfaces, by the per-interface switches
// (/proc/sys/net/ipv4/conf/<interface>/forwarding), never the global one,
// which Docker and others rely on. What the console switched on is written
// first to a mark beside the tunnel's own (the interface, its value before,
// and the boot), so that the stop, or the next start after a crash, puts
// back exactly that and nothing else.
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

}  // namespace firewall
