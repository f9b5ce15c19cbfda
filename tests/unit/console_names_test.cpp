// The names the console answers to: its addresses, the loopback range,
// localhost, the host's name and "<name>.local", the listen address and the
// server's public name; nothing else, however close.
#include "handlers/console_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/host/probes.h"

namespace {

using handlers::IsConsoleName;
using handlers::OwnNames;

TEST(IsConsoleName, Table) {
  const OwnNames own{"Board", {"127.0.0.1", "10.0.0.5", "192.168.1.10", "::1", "fe80::a:1", "2001:db8::5"}};
  const std::string listen = "192.168.7.7:8000";  // an address the console was told to listen on
  const std::string publicName = "VPN.example.org";
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},  // the loopback range is the host itself
      {"::1", true},
      {"localhost", true},
      {"10.0.0.5", true},
      {"192.168.1.10", true},
      {"fe80::a:1", true},
      {"2001:db8:0:0:0:0:0:5", true},  // any spelling of an own address
      {"::ffff:10.0.0.5", true},
      {"192.168.7.7", true},
      {"board", true},
      {"board.local", true},
      {"vpn.example.org", true},
      {"10.0.0.6", false},
      {"0.0.0.0", false},
      {"::", false},
      {"2001:db8::6", false},
      {"rebind.attacker.example", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"board.attacker.example", false},
      {"board.lan", false},
      {"example.org", false},
      {"vpn.example.org.attacker.example", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(IsConsoleName(name, own, listen, publicName), want) << name;
  }
}

TEST(IsConsoleName, ThePublicNameAndListenAddressInEveryForm) {
  const OwnNames none;
  struct Case {
    std::string listen, publicName, name;
    bool want;
  } cases[] = {
      {"", "203.0.113.7", "203.0.113.7", true},
      {"", "2001:db8::7", "2001:db8::7", true},
      {"", "[2001:db8::7]", "2001:db8::7", true},
      {"", "vpn.example.org.", "vpn.example.org", true},
      {"", "", "vpn.example.org", false},
      {"[2001:db8::8]:8000", "", "2001:db8::8", true},
      {"0.0.0.0:8000", "", "0.0.0.0", false},  // every address: names none
      {":8000", "", "", false},
      {"console.example:8000", "", "console.example", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsConsoleName(c.name, none, c.listen, c.publicName), c.want)
        << c.listen << " / " << c.publicName << " / " << c.name;
  }
}

// The host's own facts as the console reads them: the loopback address is
// always among them, and the name is the kernel's.
TEST(OwnNames, TheHostsAddressesAndName) {
  auto addresses = host::GetOwnAddresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  EXPECT_FALSE(host::GetHostName().empty());
}

}  // namespace
