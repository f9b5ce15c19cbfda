/*
 * Joins the switch, the expiry date and the quota into one standing, then writes it into a
 * configuration whose Enabled flags alone tell who belongs on the device. InForce fetches the uses
 * in one call to the traffic store, and InForceWith judges the peers by that map.
 */
#include "internal/tunnel/in_force.h"

#include <vector>

#include "internal/traffic/quota.h"
#include "internal/traffic/store.h"
#include "internal/tunnel/expiry.h"

namespace tunnel {

Standing StandingOf(const config::WgPeer& peer, const lib::Time& now, int64_t use) {
  auto quota = traffic::QuotaOf(peer);
  // Reaching the quota is enough: at "500 MB", a use of 500000000 bytes already counts as over.
  return Standing{!peer.Enabled, IsExpired(peer, now), quota && use >= quota->size.bytes};
}

Standing StandingOf(const config::WgPeer& peer, const lib::Time& now) {
  const config::WgPeer* one[] = {&peer};
  auto use = traffic::TrafficPeriodUse(one, traffic::DayNumber(now));
  auto it = use.find(peer.ID);
  // A peer is absent from the map only when its quota is missing or unreadable, and then the 0 is
  // not looked at.
  return StandingOf(peer, now, it == use.end() ? 0 : it->second);
}

config::Config InForceWith(config::Config c, const lib::Time& now, const std::map<std::string, int64_t>& use) {
  for (config::WgPeer& p : c.WgPeers) {
    auto it = use.find(p.ID);
    if (p.Enabled && !StandingOf(p, now, it == use.end() ? 0 : it->second).InForce()) p.Enabled = false;
  }
  return c;
}

std::map<std::string, int64_t> QuotaUses(const std::vector<config::WgPeer>& peers, const lib::Time& now) {
  std::vector<const config::WgPeer*> limited;
  for (const config::WgPeer& p : peers) {
    if (!p.Quota.empty()) limited.push_back(&p);
  }
  return traffic::TrafficPeriodUse(limited, traffic::DayNumber(now));
}

config::Config InForce(config::Config c, const lib::Time& now) {
  auto use = QuotaUses(c.WgPeers, now);
  return InForceWith(std::move(c), now, use);
}

}  // namespace tunnel
