// When a peer's access ends: its optional expiry date ("YYYY-MM-DD", the
// moment the day begins in the board's local time) and whether it has
// passed. Whether a peer is on the device at all is in_force.h's.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "lib/time/time.h"

namespace tunnel {

// The day an expiry date names (days since 1970-01-01), or none when the
// text is not a calendar date "YYYY-MM-DD" between the years 1970 and 9999.
std::optional<int64_t> ExpiryDay(std::string_view text);

// Why a typed expiry date cannot be used; empty when it can.
std::string CheckExpiry(std::string_view text);

// Whether the peer's expiry date has begun at now (local time). A peer
// without a date (or with one that does not read as a date) never expires.
bool IsExpired(const config::WgPeer& peer, const lib::Time& now);

}  // namespace tunnel
