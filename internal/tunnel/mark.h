// Which interface this console brought up or took over, kept outside the process (under /run)
// so that a console restarted after a crash or an upgrade adopts the tunnel it had started and
// still leaves alone what it never started.
//
// The mark is a small file: the interface name on its first line, the boot it
// was written in (the kernel's boot_id) on the second, so a mark that outlived
// a reboot names nothing. In a "prod" build it is /run/tarnvel/tunnel, which a
// reboot empties anyway; in every other build mode it lies beside the
// configuration file (tarnvel.tunnel), so tests and development runs never
// touch the host's /run.
#pragma once
#include "lib/error/error.h"
#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

inline constexpr std::string_view kRunTunnelMark = "/run/tarnvel/tunnel";

std::string TunnelMarkPath();                       // where the mark lives
std::optional<std::string> MarkedInterface();       // the interface the mark names, if any
lib::Result<void> MarkOwned(const std::string& iface);  // written through a rename
void ClearMark();                                   // no mark any more (logged if it fails)

// The mark's path for a build mode and a configuration file path.
std::string TunnelMarkPathFor(std::string_view mode, const std::string& configFile);

}  // namespace tunnel
