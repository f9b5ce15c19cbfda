// What the pages show of a peer's data quota: its size, the use in the
// period against it (as text in the quota's own units, and as a bar), the
// period's days and when it turns, and whether it is used up.
#pragma once
#include <cstdint>
#include <optional>

#include "config/config.h"
#include "handlers/render.h"
#include "internal/traffic/ledger.h"
#include "lib/time/time.h"

namespace handlers {

// "Quota" of a peer with a quota (none without one, or with one that does
// not read): "Size" ("2 MB"), "Used" (use in its units), "UsedBytes" and
// "Bytes" (for the bar; the use at most the size), "Percent", "Period" ("from
// 2026-12-01 to 2026-12-31", "today, 2027-01-02", "in all"), "Turns" (the day
// the next period begins, empty for the total) and "Over" as the in-force
// check decides it.
std::optional<lib::tmpl::Value> QuotaData(const config::WgPeer& peer, int64_t use, bool over, const lib::Time& now);

// The use in its period of a peer that the page shows from its kept record,
// with what the device counted since the last fold (live, nullptr: not on
// the device), as the next fold will add it.
int64_t UseAsFolded(const config::WgPeer& peer, const traffic::PeerTraffic& kept, const device::CPeer* live,
                    const lib::Time& now);

}  // namespace handlers
