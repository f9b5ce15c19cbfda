// The home networks detected among the board's own: each family's from its
// own uplink, IPv6's only beside an IPv6 uplink to take them from, the
// link-local, multicast and single-address ones left out, canonical and
// each once.
#include "internal/firewall/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Nets = std::vector<net::HostNetwork>;

TEST(HomeNetworksOn, EachFamilyFromItsUplink) {
  const Nets dual = {
      {"fe80::/64", "eth0"},
      {"192.168.1.0/24", "eth0"},
      {"169.254.0.0/16", "eth0"},
      {"2001:db8:60::/64", "eth0"},  // SLAAC
      {"2001:db8:60::/64", "eth0"},  // and a temporary address in the same /64
      {"2001:db8:60::5/128", "eth0"},  // a DHCPv6 address: the board alone
      {"fd12:3456:789a:1::/64", "eth0"},
      {"ff02::/16", "eth0"},
      {"::1/128", "lo"},
      {"127.0.0.0/8", "lo"},
      {"10.9.0.0/24", "wlan0"},
      {"2001:db8:99::/64", "wlan0"},
  };
  struct Case {
    const char* name;
    std::string uplink, uplink6;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"IPv4 only, as before", "eth0", "", {"192.168.1.0/24"}},
      {"both on one uplink: global and unique local", "eth0", "eth0",
       {"192.168.1.0/24", "2001:db8:60::/64", "fd12:3456:789a:1::/64"}},
      {"IPv6 leaves by another interface", "eth0", "wlan0", {"192.168.1.0/24", "2001:db8:99::/64"}},
      {"an IPv6 way out only", "", "eth0", {"2001:db8:60::/64", "fd12:3456:789a:1::/64"}},
      {"no way out", "", "", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(firewall::HomeNetworksOn(dual, k.uplink, k.uplink6), k.want);
  }
}

TEST(HomeNetworksOn, IPv4FirstAndCanonical) {
  const Nets own = {{"2001:DB8:60:0::/64", "eth0"}, {"192.168.1.0/24", "eth0"}, {"2001:db8:60::/64", "eth0"},
                    {"192.168.1.0/24", "eth0"}, {"garbage", "eth0"}};
  EXPECT_EQ(firewall::HomeNetworksOn(own, "eth0", "eth0"),
            (std::vector<std::string>{"192.168.1.0/24", "2001:db8:60::/64"}));
}

}  // namespace
