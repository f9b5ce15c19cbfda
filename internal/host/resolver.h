// The host's DNS while the tunnel runs: the resolver tool chosen once at start
// (resolvectl, else resolvconf), the servers handed to it at start and the
// change undone at stop. resolvconf reads the servers as "nameserver" lines on
// its standard input; the resolver file is saved before the change, and at
// stop the interface is withdrawn from resolvconf and the file copied back,
// but only a copy that this process saved, or one that a run ended by a crash
// or a power cut left marked. Every copy goes through a temporary file and a
// rename, so the resolver file is whole at every moment.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace host {

inline constexpr std::string_view kResolvConf = "/etc/resolv.conf";
inline constexpr std::string_view kResolvSave = "/etc/resolv.save";
// Present, holding the interface name, from the save until the restore.
inline constexpr std::string_view kDnsMarker = "/etc/resolv.save.pending";

// Looks for `resolvectl`, then `resolvconf`, on PATH and prints
// "Using DNS management tool: <choice>". Run once at start.
void InitDNSTool();
// With resolvconf, puts back a resolver file left switched by a run that
// never stopped (its marker survived), unless the switch is that of running,
// a tunnel still up that this console adopted: that one is undone at its
// stop. Run at start before the tunnel starts; succeeds when there was
// nothing to do or it is done.
lib::Result<void> RecoverInterruptedDNS(const std::string& running = {});
// "systemd-resolved", "resolvconf" or empty.
const std::string& DNSManagementTool();

// Each fails with why the resolver was not switched (or put back).
lib::Result<void> ConfigureDNS(const std::string& iface, const std::string& dns);
lib::Result<void> RestoreDNS(const std::string& iface);

// Copies src over dst through a temporary file renamed over it (dst keeps its
// mode, 0644 when new; a link is followed and kept).
lib::Result<void> ManageResolvConf(std::string_view action, std::string_view src, std::string_view dst);
lib::Result<void> SaveResolvConf();
lib::Result<void> RestoreOriginalResolvConf();

// The IPv4 and IPv6 addresses of a comma-separated list, trimmed, empty
// pieces skipped, kept as written. Anything else (a name, a port, a zone)
// fails with "invalid IPv4 address: <piece>", the text it always had.
lib::Result<std::vector<std::string>> validateDNS(std::string_view dns);

}  // namespace host
