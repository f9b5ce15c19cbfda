// Whether a peer is on the device: the one check that a start, a save, an
// import and the minute task all ask. A peer is in force when it is enabled,
// its expiry date has not begun and its use in the quota's period has not
// reached the quota; each reason is kept apart, since the pages show them
// all. A peer not in force keeps its record (its Enabled flag included).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "lib/time/time.h"

namespace tunnel {

struct Standing {
  bool disabled = false;   // switched off by hand
  bool expired = false;    // its expiry date has begun
  bool overQuota = false;  // its use in the period reached its quota
  bool InForce() const { return !disabled && !expired && !overQuota; }
  friend bool operator==(const Standing&, const Standing&) = default;
};

// The peer's standing at now, given its use in its quota's period (not
// looked at without a quota).
Standing StandingOf(const config::WgPeer& peer, const lib::Time& now, int64_t use);
// The same with the use the traffic store keeps.
Standing StandingOf(const config::WgPeer& peer, const lib::Time& now);

// The use in its period of each peer of peers that has a quota, by ID, as
// the traffic store keeps it.
std::map<std::string, int64_t> QuotaUses(const std::vector<config::WgPeer>& peers, const lib::Time& now);

// The configuration as the device is to follow it at now: every peer that
// is not in force disabled. use: by peer ID, the use in the period of the
// peers with a quota (a peer missing from it has used nothing).
config::Config InForceWith(config::Config c, const lib::Time& now, const std::map<std::string, int64_t>& use);
// The same with the uses the traffic store keeps.
config::Config InForce(config::Config c, const lib::Time& now);

}  // namespace tunnel
