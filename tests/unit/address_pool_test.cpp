// The client address pool: enumeration, what is in use, what is free, netmasks.
#include "internal/net/address_pool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

struct PoolCase {
  std::string cidr;
  size_t count;
  std::string first, last;  // empty when count is 0
};

TEST(IPsInCIDR, ListsTheUsableAddresses) {
  const PoolCase cases[] = {
      {"192.168.99.0/24", 254, "192.168.99.1", "192.168.99.254"},
      {"192.168.99.10/24", 244, "192.168.99.11", "192.168.99.254"},  // host bits kept
      {"10.6.0.0/24", 254, "10.6.0.1", "10.6.0.254"},
      {"192.168.99.0/30", 2, "192.168.99.1", "192.168.99.2"},
      {"192.168.99.0/31", 0, "", ""},
      {"192.168.99.7/32", 0, "", ""},
      {"192.168.99.255/24", 0, "", ""},  // written with the network's last address
      {"172.16.0.0/20", 4094, "172.16.0.1", "172.16.15.254"},
      {"255.255.255.252/30", 2, "255.255.255.253", "255.255.255.254"},  // end of the space
      {"fd00::/120", 254, "fd00::1", "fd00::fe"},
      {"fd00:0:0:1::/126", 2, "fd00:0:0:1::1", "fd00:0:0:1::2"},
      {"::ffff:10.0.0.0/126", 2, "::ffff:10.0.0.1", "::ffff:10.0.0.2"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0/124", 14, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff1",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      // Large networks are cut short at the cap, lowest addresses first.
      {"10.0.0.0/8", net::kMaxPoolAddresses, "10.0.0.1", "10.1.0.0"},
      {"fd00::/64", net::kMaxPoolAddresses, "fd00::1", "fd00::1:0"},
      {"0.0.0.0/0", net::kMaxPoolAddresses, "0.0.0.1", "0.1.0.0"},
  };
  for (const auto& c : cases) {
    auto pool = net::IPsInCIDR(c.cidr);
    ASSERT_TRUE(pool.has_value()) << c.cidr << ": " << pool.error().reason;
    ASSERT_EQ(pool->size(), c.count) << c.cidr;
    if (c.count == 0) continue;
    EXPECT_EQ(pool->front(), c.first) << c.cidr;
    EXPECT_EQ(pool->back(), c.last) << c.cidr;
  }
}

TEST(IPsInCIDR, RefusesWhatIsNotANetwork) {
  for (const char* bad : {"", "none", "192.168.99.0", "192.168.99.0/33", "192.168.99.0/-1",
                          "192.168.99.0/024", "192.168.099.0/24", "192.168.99/24", "fd00::/129",
                          "fe80::1%eth0/64", "192.168.99.0/24 ", " 10.0.0.0/8", "10.0.0.0/x"}) {
    auto pool = net::IPsInCIDR(bad);
    EXPECT_FALSE(pool.has_value()) << '"' << bad << '"';
    if (!pool) {
      EXPECT_FALSE(pool.error().reason.empty());
    }
  }
}

TEST(FreeAddresses, SkipsWhatIsInUseHoweverWritten) {
  auto free = net::FreeAddresses("192.168.99.0/24", {"192.168.99.1", "192.168.99.2", "192.168.99.4"});
  ASSERT_EQ(free.size(), 251u);
  EXPECT_EQ(free[0], "192.168.99.3");
  EXPECT_EQ(free[1], "192.168.99.5");
  EXPECT_EQ(free.back(), "192.168.99.254");

  // Stored with a prefix length, in a list, or in another spelling: the
  // address is taken all the same; an empty entry takes none.
  const std::vector<std::string> taken[] = {
      {"", "192.168.99.2/32", "192.168.99.1"},
      {"192.168.99.1/24, fd00::1/64", " 192.168.99.2 "},
  };
  for (const auto& inUse : taken) {
    EXPECT_TRUE(net::FreeAddresses("192.168.99.0/30", inUse).empty()) << inUse[1];
    EXPECT_EQ(net::FirstFreeAddress("192.168.99.0/29", inUse), "192.168.99.3") << inUse[1];
  }
  EXPECT_EQ(net::FreeAddresses("fd00::/126", {"FD00:0::1/128"}), (std::vector<std::string>{"fd00::2"}));

  EXPECT_TRUE(net::FreeAddresses("none", {}).empty());
  EXPECT_TRUE(net::FreeAddresses("192.168.99.0/30", {"192.168.99.1", "192.168.99.2"}).empty());
}

TEST(FirstFreeAddress, TheLowestAddressNoEntryTakes) {
  struct Case {
    std::string cidr;
    std::vector<std::string> inUse;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"192.168.99.0/24", {}, "192.168.99.1"},
      {"192.168.99.0/24", {"192.168.99.1", "192.168.99.2/32", "192.168.99.4"}, "192.168.99.3"},
      {"192.168.99.0/24", {"192.168.99.3", "192.168.99.1/24", "192.168.99.2", "192.168.99.2"}, "192.168.99.4"},
      {"192.168.99.10/24", {"192.168.99.5"}, "192.168.99.11"},  // from the written address on
      {"192.168.99.0/30", {"192.168.99.1"}, "192.168.99.2"},
      {"192.168.99.0/30", {"192.168.99.1", "192.168.99.2"}, std::nullopt},  // .3 is the last
      {"192.168.99.0/31", {}, std::nullopt},
      {"192.168.99.7/32", {}, std::nullopt},
      {"fd00::/64", {"fd00::1", "fd00::2/64", "10.6.0.3"}, "fd00::3"},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::FirstFreeAddress(c.cidr, c.inUse), c.want) << c.cidr;
  }
}

// The search gives what the first address of the listed free pool was, in
// every shape of pool: empty, the server first, gaps, full, the smallest
// networks, IPv6; used entries of the other family or outside the network
// change nothing.
TEST(FirstFreeAddress, IsTheFirstOfTheListedFreePool) {
  struct Case {
    std::string cidr;
    std::vector<std::string> inUse;
  };
  std::vector<std::string> fullV4{"192.168.99.1"}, fullV6;
  for (int i = 2; i <= 254; ++i) fullV4.push_back("192.168.99." + std::to_string(i));
  for (int i = 1; i <= 254; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", i);
    fullV6.push_back(std::string("fd00::") + hex);
  }
  const Case cases[] = {
      {"192.168.99.0/24", {}},
      {"192.168.99.0/24", {"192.168.99.1"}},                                  // the server first
      {"192.168.99.0/24", {"192.168.99.1", "192.168.99.2", "192.168.99.4"}},  // a gap
      {"192.168.99.0/24", {"192.168.99.4", "192.168.99.2", "192.168.99.1/24", "192.168.99.3"}},
      {"192.168.99.0/24", {"192.168.99.0", "192.168.99.255", "10.0.0.1", "fd00::1"}},  // outside the pool
      {"192.168.99.0/24", fullV4},                                            // full
      {"192.168.99.0/30", {}},
      {"192.168.99.0/30", {"192.168.99.1"}},
      {"192.168.99.0/30", {"192.168.99.1", "192.168.99.2"}},
      {"192.168.99.0/31", {}},
      {"192.168.99.7/32", {}},
      {"192.168.99.255/24", {}},
      {"255.255.255.252/30", {"255.255.255.253"}},
      {"fd00::/64", {}},
      {"fd00::/64", {"fd00::1", "FD00:0::2/64", "fd00::4", "192.168.99.3"}},
      {"fd00::/120", {"fd00::1", "fd00::3"}},
      {"fd00::/120", fullV6},
      {"fd00::ff/120", {}},
      {"not a network", {"192.168.99.1"}},
  };
  for (const Case& c : cases) {
    auto pool = net::FreeAddresses(c.cidr, c.inUse);
    std::optional<std::string> listed;
    if (!pool.empty()) listed = pool.front();
    EXPECT_EQ(net::FirstFreeAddress(c.cidr, c.inUse), listed) << c.cidr << " with " << c.inUse.size() << " in use";
  }
}

// The search walks numbers past the used addresses, never the pool: in a
// network far larger than any list of texts could hold, with more addresses
// in use than a listed pool would reach, the answer comes from the used list.
TEST(FirstFreeAddress, LooksPastTheUsedAddressesNotThroughThePool) {
  std::vector<std::string> inUse;
  for (int i = 1; i <= 100000; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", i);
    inUse.push_back(std::string("fd00::") + (i > 0xffff ? "1:" : "") + (hex + (i > 0xffff ? 1 : 0)));
  }
  EXPECT_EQ(net::FirstFreeAddress("fd00::/64", inUse), "fd00::1:86a1");
  std::vector<std::string> v4;
  for (int i = 1; i <= 70000; ++i) {
    v4.push_back("10." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255));
  }
  EXPECT_EQ(net::FirstFreeAddress("10.0.0.0/8", v4), "10.1.17.113");
}

// A stored Address value's addresses, canonical, however it is written.
TEST(AddressesOf, EachItemOfTheListInCanonicalText) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"10.6.0.5", {"10.6.0.5"}},
      {"10.6.0.5/32", {"10.6.0.5"}},
      {"10.6.0.5/24", {"10.6.0.5"}},
      {" 10.6.0.5\t", {"10.6.0.5"}},
      {"10.6.0.5/32, FD00:0::5/128", {"10.6.0.5", "fd00::5"}},
      {"10.6.0.5,,10.6.0.6 ,", {"10.6.0.5", "10.6.0.6"}},
      {"10.6.0.07/32", {}},  // leading zeros: octal to some tools, so no address
      {"not an address, 10.6.0.8", {"10.6.0.8"}},
      {"", {}},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(net::AddressesOf(address), want) << '"' << address << '"';
}

// A configuration: the server and peers as the pool sees them.
TEST(IPsAvailable, TakesTheServerAndPeersOfTheConfiguration) {
  config::Config c;
  c.NetworkCIDR = "192.168.99.0/24";
  c.WgSelf.Address = "192.168.99.1";
  for (const char* a : {"192.168.99.2", "192.168.99.4/32, fd00::4", " 192.168.99.2"}) {
    config::WgPeer p;
    p.Address = a;
    c.WgPeers.push_back(p);
  }
  EXPECT_EQ(net::IPsInUse(c), (std::vector<std::string>{"192.168.99.1", "192.168.99.2", "192.168.99.4",
                                                          "fd00::4", "192.168.99.2"}));
  auto free = net::IPsAvailable(c);
  ASSERT_EQ(free.size(), 251u);
  EXPECT_EQ(free.front(), "192.168.99.3");

  EXPECT_EQ(net::FirstFreeAddress(c), "192.168.99.3");
  c.WgSelf.Address = "192.168.99.3/24";  // the server's address, however written
  EXPECT_EQ(net::FirstFreeAddress(c), "192.168.99.1");

  c.NetworkCIDR = "not a network";
  EXPECT_TRUE(net::IPsAvailable(c).empty());
  EXPECT_EQ(net::FirstFreeAddress(c), std::nullopt);
}

// One text per address, for comparing names: brackets, zones and the
// IPv4-mapped form folded; a prefix or a name is no address.
TEST(CanonicalAddress, OneTextPerAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"FE80::1", "fe80::1"},
      {"[fd00:0:0::1]", "fd00::1"},
      {"fe80::1%eth0", "fe80::1"},
      {"[fe80::1%25eth0]", "fe80::1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"[::FFFF:10.1.2.3]", "10.1.2.3"},
      {"::1", "::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"10.0.0.1/32", ""},
      {"board.local", ""},
      {"[10.0.0.1", ""},
      {"010.0.0.1", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(net::CanonicalAddress(text), want) << '"' << text << '"';
}

TEST(IsLinkLocal, OnlyTheLinkLocalRanges) {
  const std::pair<std::string, bool> cases[] = {
      {"169.254.0.1", true},    {"169.254.255.255", true}, {"169.253.255.255", false}, {"169.255.0.0", false},
      {"fe80::1", true},        {"FEBF::1", true},         {"fec0::1", false},         {"fe80::1%eth0", true},
      {"::ffff:169.254.0.1", false},  // an IPv6 address outside fe80::/10
      {"10.0.0.1", false},      {"fe80::/10", false},      {"169.254.0.0/16", false},  {"board", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(net::IsLinkLocal(text), want) << '"' << text << '"';
}

TEST(CIDRtoNetmask, GivesAddressAsWrittenAndDottedMask) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"192.168.99.0/24", "192.168.99.0", "255.255.255.0"},
      {"10.8.0.1/24", "10.8.0.1", "255.255.255.0"},
      {"10.0.0.0/8", "10.0.0.0", "255.0.0.0"},
      {"172.16.0.0/20", "172.16.0.0", "255.255.240.0"},
      {"192.168.99.7/32", "192.168.99.7", "255.255.255.255"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0"},
      {"none", "", ""},
      {"", "", ""},
      {"fd00::/64", "", ""},
  };
  for (const auto& [cidr, ip, mask] : cases) {
    auto [gotIP, gotMask] = net::CIDRtoNetmask(cidr);
    EXPECT_EQ(gotIP, ip) << cidr;
    EXPECT_EQ(gotMask, mask) << cidr;
  }
}

// The pair of an address in the other client network: the same host number,
// counted as a number, either way; none outside the network or where the
// number does not fit.
TEST(PairedAddress, TheSameHostNumberInTheOtherNetwork) {
  struct Case {
    const char *address, *from, *to, *want;
  };
  const Case cases[] = {
      {"10.6.0.7", "10.6.0.0/24", "fd12:3456:789a::/64", "fd12:3456:789a::7"},
      {"10.6.0.10", "10.6.0.0/24", "fd12:3456:789a::/64", "fd12:3456:789a::a"},
      {"10.6.1.2", "10.6.0.0/16", "fd12:3456:789a::/64", "fd12:3456:789a::102"},
      {"10.6.0.1/24", "10.6.0.0/24", "fd12:3456:789a::/64", "fd12:3456:789a::1"},  // a prefix length aside
      {"10.6.0.5", "10.6.0.0/24", "fd12:0:0:1::9/64", "fd12:0:0:1::5"},           // host bits of to cleared
      {"10.6.0.7", "10.6.0.1/24", "fd00::/64", "fd00::7"},                         // from as written
      {"10.6.255.254", "10.6.0.0/16", "fd00::/112", "fd00::fffe"},
      {"fd12:3456:789a::102", "fd12:3456:789a::/64", "10.6.0.0/16", "10.6.1.2"},  // and back
      {"FD12:3456:789A::7/128", "fd12:3456:789a::/64", "10.6.0.0/24", "10.6.0.7"},
      {"fd00::1:0", "fd00::/64", "10.6.0.0/24", ""},   // does not fit in 8 bits
      {"10.6.1.2", "10.6.0.0/16", "fd00::/120", ""},   // nor 0x102 in 8
      {"10.7.0.7", "10.6.0.0/24", "fd00::/64", ""},    // outside from
      {"fd00::7", "10.6.0.0/24", "fd01::/64", ""},     // the wrong family
      {"10.6.0.7", "10.6.0.0/24", "none", ""},
      {"no", "10.6.0.0/24", "fd00::/64", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::PairedAddress(c.address, c.from, c.to), c.want) << c.address << " " << c.from << " " << c.to;
  }
  EXPECT_TRUE(net::HoldsEveryPair("10.6.0.0/16", "fd00::/112"));
  EXPECT_TRUE(net::HoldsEveryPair("10.6.0.0/24", "fd00::/64"));
  EXPECT_FALSE(net::HoldsEveryPair("10.6.0.0/16", "fd00::/120"));
  EXPECT_FALSE(net::HoldsEveryPair("10.6.0.0/16", "none"));
}

// With both client networks, the address offered is free in both families:
// one whose pair a record holds (a peer of IPv6 alone, in any spelling) is
// taken; without the IPv6 network only IPv4 counts.
TEST(FirstFreeAddress, FreeInBothFamilies) {
  struct Case {
    const char* what;
    std::string network, network6, server;
    std::vector<std::string> peers;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"IPv4 only", "10.6.0.0/24", "", "10.6.0.1", {"10.6.0.2", "fd00::3"}, "10.6.0.3"},
      {"an IPv6 peer's pair", "10.6.0.0/24", "fd00::/64", "10.6.0.1", {"10.6.0.2", "FD00:0::3/128"}, "10.6.0.4"},
      {"pairs stored together", "10.6.0.0/24", "fd00::/64", "10.6.0.1, fd00::1", {"10.6.0.2/32, fd00::2/128"},
       "10.6.0.3"},
      {"the server's IPv6 address alone", "10.6.0.0/24", "fd00::/64", "fd00::1/64", {}, "10.6.0.2"},
      {"outside the IPv6 network", "10.6.0.0/24", "fd00::/64", "10.6.0.1", {"fd01::2"}, "10.6.0.2"},
      {"a number past the IPv4 network", "10.6.0.0/24", "fd00::/64", "10.6.0.1", {"fd00::1:2"}, "10.6.0.2"},
      {"an IPv6 network that does not parse", "10.6.0.0/24", "fd00::/200", "10.6.0.1", {"fd00::2"}, "10.6.0.2"},
      {"full in IPv6 alone", "10.6.0.0/29", "fd00::/64", "10.6.0.1",
       {"fd00::2", "10.6.0.3/32, fd00::3/128", "fd00::4", "fd00::5", "10.6.0.6"}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    config::Config c;
    c.NetworkCIDR = k.network;
    c.NetworkCIDR6 = k.network6;
    c.WgSelf.Address = k.server;
    for (const std::string& a : k.peers) {
      config::WgPeer p;
      p.Address = a;
      c.WgPeers.push_back(p);
    }
    EXPECT_EQ(net::FirstFreeAddress(c), k.want);
  }
}

// What the pages make of the pairs: the missing one of a record, the host
// prefixes a new peer is offered, and the server's list once the IPv6
// network moves.
TEST(MissingPair, ThePairOfARecordOfOneFamily) {
  config::Config c;
  c.NetworkCIDR = "10.6.0.0/24";
  c.NetworkCIDR6 = "fd00::/64";
  const std::pair<const char*, const char*> cases[] = {
      {"10.6.0.7", "fd00::7"},          {"10.6.0.7/32", "fd00::7"}, {"fd00::7/128", "10.6.0.7"},
      {"10.6.0.7, fd00::9", ""},        {"10.9.0.7", ""},           {"", ""},
      {"192.168.1.1, 10.6.0.7", "fd00::7"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(net::MissingPair(address, c), want) << address;
  c.NetworkCIDR6.clear();
  EXPECT_EQ(net::MissingPair("10.6.0.7", c), "");
  EXPECT_EQ(net::HostPrefixes("10.6.0.7, FD00::7"), "10.6.0.7/32, fd00::7/128");
  EXPECT_EQ(net::HostPrefixes("10.6.0.7/24"), "10.6.0.7/32");
}

TEST(MovedToNetwork6, TheServersIPv6AddressFollowsItsNetwork) {
  struct Case {
    const char *address, *was6, *now6, *want;
  };
  const Case cases[] = {
      {"10.6.0.1", "", "fd00::/64", "10.6.0.1, fd00::1"},                   // turned on
      {"10.6.0.1/24", "", "fd00::/64", "10.6.0.1/24, fd00::1"},
      {"10.6.0.7", "", "fd00::/64", "10.6.0.7, fd00::7"},                   // whatever the server holds
      {"10.6.0.1, fd00::1", "fd00::/64", "fd01::/64", "10.6.0.1, fd01::1"}, // moved
      {"10.6.0.1, fd00::1", "fd00::/64", "", "10.6.0.1"},                   // turned off
      {"10.6.0.1, fd00::1", "fd00::/64", "FD00::/64", "10.6.0.1, fd00::1"}, // the same network
      {"10.6.0.1, 2001:db8::1", "", "fd00::/64", "10.6.0.1, 2001:db8::1"},  // an IPv6 address of its own
      {"10.9.0.1", "", "fd00::/64", "10.9.0.1"},                            // outside the client network
      {"10.6.0.1", "fd00::/64", "fd00::/64", "10.6.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::MovedToNetwork6(c.address, "10.6.0.0/24", c.was6, c.now6), c.want)
        << c.address << " " << c.was6 << " -> " << c.now6;
  }
}

// Lists of addresses compared however written, and the items one lacks.
TEST(CanonicalList, ListsComparedAsAddresses) {
  EXPECT_EQ(net::CanonicalList(" 10.6.0.1/24,FD00::1/64 "), "10.6.0.1/24, fd00::1/64");
  EXPECT_EQ(net::CanonicalList("10.6.0.1, x"), "10.6.0.1/32, x");
  EXPECT_EQ(net::ItemsNotIn("10.6.0.1/24, fd00::1/64", "fd00:0::1/64, 10.6.0.2/24"),
            (std::vector<std::string>{"10.6.0.1/24"}));
  EXPECT_EQ(net::ItemsNotIn("10.6.0.1/24", "10.6.0.1/24, fd00::1/64"), std::vector<std::string>{});
}

}  // namespace
