// The userspace side of the WireGuard control client: one "get=1" exchange
// on each socket in the UAPI folder, and a strict, bounded parser of the
// answer's key=value lines.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "lib/wgctrl/wgctrl.h"

namespace lib::wgctrl::uapi {

// An answer larger than this is refused. A peer takes some 340 bytes of it
// (preshared key, endpoint, keep-alive, one allowed address), so this holds
// kMaxPeers peers with room for more addresses each.
inline constexpr size_t kMaxAnswer = 32u << 20;

// The device described by a complete answer (ending in an empty line, with
// "errno=0"); unknown keys are skipped, malformed values refused.
lib::Result<Device> ParseGetAnswer(std::string_view answer, std::string name);

// Device names of the sockets in dir ("wg0" for "wg0.sock"), sorted.
std::vector<std::string> SocketNames(const std::string& dir);

// Asks one device; empty when its socket is gone or refuses connections.
lib::Result<std::optional<Device>> Query(const std::string& dir, const std::string& name);

}  // namespace lib::wgctrl::uapi
