// A peer's profile per reach: the server's AllowedIPs as the choice writes
// them (custom as typed), the peer's own override, home networks stored or
// detected, the endpoint's own network kept out, and the DNS a full tunnel
// gets.
#include "internal/wgconf/profile.h"

#include <gtest/gtest.h>

#include "tests/support/peer_record.h"

namespace {

config::Config Record(const std::string& serverReach) {
  config::Config c;
  c.WgInterface = "wg0";
  c.NetworkCIDR = "10.6.0.0/24";
  c.WgSelf = testing_host::Server({.id = "server00000000000000", .address = "10.6.0.1", .network = "10.6.0.0/24",
                                   .fqdn = "203.0.113.10", .publicKey = "SPUB", .privateKey = "SPRIV"});
  c.WgSelf.AllowedIPs = "10.6.0.0/24, 172.16.0.0/12";
  c.WgSelf.Reach = serverReach;
  return c;
}

// The newline before the key ties the match to the start of a line, so a key on the very first
// line is not found. "(none)" tells a missing line from one with an empty value.
std::string LineOf(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + " = ");
  if (at == std::string::npos) return "(none)";
  size_t from = at + key.size() + 4;
  // On a last line without a newline find gives npos; the huge length that results makes substr
  // run to the end of the text.
  return text.substr(from, text.find('\n', from) - from);
}

TEST(ProfileText, AllowedIPsPerReach) {
  struct Case {
    std::string serverReach, peerReach, storedHome;
    std::vector<std::string> detected;
    std::string allowed;
  };
  const std::vector<Case> cases = {
      {"", "", "", {"192.168.1.0/24"}, "10.6.0.0/24, 172.16.0.0/12"},  // a file from before the choice
      {"custom", "", "", {"192.168.1.0/24"}, "10.6.0.0/24, 172.16.0.0/12"},
      {"tunnel", "", "", {"192.168.1.0/24"}, "10.6.0.0/24"},
      {"home", "", "", {"192.168.1.0/24"}, "10.6.0.0/24, 192.168.1.0/24"},
      {"home", "", "", {}, "10.6.0.0/24"},
      {"home", "", "192.168.7.9/24, 192.168.8.0/24", {"192.168.1.0/24"}, "10.6.0.0/24, 192.168.7.0/24, 192.168.8.0/24"},
      {"all", "", "", {"192.168.1.0/24"}, "0.0.0.0/0, ::/0"},
      {"home", "tunnel", "", {"192.168.1.0/24"}, "10.6.0.0/24"},
      {"tunnel", "custom", "", {}, "10.6.0.0/24, 172.16.0.0/12"},
      {"", "all", "", {}, "0.0.0.0/0, ::/0"},
      {"everything", "", "", {}, "10.6.0.0/24, 172.16.0.0/12"},  // no choice: custom, as before
      // The endpoint's own network never goes into the tunnel.
      {"home", "", "", {"203.0.113.0/24", "192.168.1.0/24"}, "10.6.0.0/24, 192.168.1.0/24"},
  };
  for (const Case& k : cases) {
    config::Config c = Record(k.serverReach);
    c.WgSelf.HomeNetworks = k.storedHome;
    config::WgPeer peer = testing_host::Client({.id = "p1", .name = "Phone", .address = "10.6.0.2"});
    // An empty reach leaves the server's in force; a set one wins, so a "tunnel" peer of a "home"
    // server gets the client network alone.
    peer.Reach = k.peerReach;
    std::string text = wgconf::ProfileText(c, peer, {.detectedHome = k.detected});
    EXPECT_EQ(LineOf(text, "AllowedIPs"), k.allowed) << k.serverReach << "/" << k.peerReach;
    EXPECT_EQ(LineOf(text, "Address"), "10.6.0.2") << "the peer's own entry stays its address";
  }
}

TEST(ProfileText, DNSOfAFullTunnel) {
  struct Case {
    std::string reach, serverDNS;
    bool boardAnswers;
    std::string dns;
    // True in one row only: a full tunnel with no server DNS and a board that does not answer DNS
    // itself.
    bool needed;
  };
  // A DNS set on the server is written whatever the reach. Without one, only "all" falls back to
  // the board, and only if the board answers.
  const std::vector<Case> cases = {
      {"all", "1.1.1.1", false, "1.1.1.1", false},  {"all", "1.1.1.1", true, "1.1.1.1", false},
      {"all", "", true, "10.6.0.1", false},         {"all", "", false, "(none)", true},
      {"home", "", true, "(none)", false},          {"home", "9.9.9.9", false, "9.9.9.9", false},
  };
  for (const Case& k : cases) {
    config::Config c = Record(k.reach);
    c.WgSelf.DNS = k.serverDNS;
    // Stored with its prefix length, while the DNS line must show the bare 10.6.0.1.
    c.WgSelf.Address = "10.6.0.1/24";
    config::WgPeer peer = testing_host::Client({.id = "p1", .name = "Phone", .address = "10.6.0.2"});
    std::string text = wgconf::ProfileText(c, peer, {.detectedHome = {}, .boardAnswersDNS = k.boardAnswers});
    EXPECT_EQ(LineOf(text, "DNS"), k.dns) << k.reach << " " << k.serverDNS << " " << k.boardAnswers;
    // The parsed value is used unchecked, so rows may name only reaches that ParseReach knows.
    net::Reach r = *net::ParseReach(k.reach);
    EXPECT_EQ(wgconf::NeedsDNSServer(c, r, k.boardAnswers), k.needed) << k.reach;
  }
}

// A dual-stack tunnel's profile: both addresses, both client networks under
// tunnel and home, ::/0 under all, the board's IPv4 tunnel address as the
// full tunnel's DNS, and an IPv6 literal endpoint in brackets.
TEST(ProfileText, BothFamilies) {
  struct Case {
    std::string reach, fqdn;
    std::string allowed, endpoint;
  };
  // The custom row gains no IPv6 network although the client network has one, as a typed list is
  // written unchanged. An endpoint typed with brackets does not get a second pair.
  const std::vector<Case> cases = {
      {"tunnel", "203.0.113.10", "10.6.0.0/24, fd12:3456:789a::/64", "203.0.113.10:51820"},
      {"home", "vpn.example.org", "10.6.0.0/24, fd12:3456:789a::/64, 192.168.1.0/24", "vpn.example.org:51820"},
      {"all", "2001:db8::10", "0.0.0.0/0, ::/0", "[2001:db8::10]:51820"},
      {"custom", "[2001:db8::10]", "10.6.0.0/24, 172.16.0.0/12", "[2001:db8::10]:51820"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reach);
    config::Config c = Record(k.reach);
    c.NetworkCIDR6 = "fd12:3456:789a::/64";
    c.WgSelf.Address = "10.6.0.1, fd12:3456:789a::1";
    c.WgSelf.FQDN = k.fqdn;
    config::WgPeer peer =
        testing_host::Client({.id = "p1", .name = "Phone", .address = "10.6.0.7/32, fd12:3456:789a::7/128"});
    // The board answers DNS in every row, so the reach alone decides whether there is a DNS line.
    std::string text = wgconf::ProfileText(c, peer, {.detectedHome = {"192.168.1.0/24"}, .boardAnswersDNS = true});
    EXPECT_EQ(LineOf(text, "Address"), "10.6.0.7/32, fd12:3456:789a::7/128");
    EXPECT_EQ(LineOf(text, "AllowedIPs"), k.allowed);
    EXPECT_EQ(LineOf(text, "Endpoint"), k.endpoint);
    EXPECT_EQ(LineOf(text, "DNS"), k.reach == "all" ? "10.6.0.1" : "(none)");
  }
}

// The IPv6 home networks, detected or stored, go into a home profile only
// beside an IPv6 client network: a peer without an IPv6 address cannot use
// them. A literal IPv6 endpoint keeps its own network out, as IPv4's does.
TEST(ProfileText, HomeNetworksOfBothFamilies) {
  struct Case {
    const char* name;
    // An empty network6 means an IPv4-only client network, which drops the IPv6 home networks,
    // detected or stored.
    std::string network6, storedHome, fqdn;
    std::vector<std::string> detected;
    std::string allowed;
  };
  // In the last row the endpoint 2001:db8:60::5 lies in 2001:db8:60::/64, so only that entry goes
  // and fd12:1::/64 stays.
  const std::vector<std::string> detected = {"192.168.1.0/24", "2001:db8:60::/64", "fd12:1::/64"};
  const std::vector<Case> cases = {
      {"dual-stack, detected", "fd12:3456:789a::/64", "", "vpn.example.org", detected,
       "10.6.0.0/24, fd12:3456:789a::/64, 192.168.1.0/24, 2001:db8:60::/64, fd12:1::/64"},
      {"IPv4 only, detected", "", "", "vpn.example.org", detected, "10.6.0.0/24, 192.168.1.0/24"},
      {"IPv4 only, stored", "", "192.168.7.0/24, fd00:7::/64", "vpn.example.org", {}, "10.6.0.0/24, 192.168.7.0/24"},
      {"dual-stack, stored canonical", "fd12:3456:789a::/64", "FD00:7::9/64, 192.168.7.0/24", "vpn.example.org", {},
       "10.6.0.0/24, fd12:3456:789a::/64, fd00:7::/64, 192.168.7.0/24"},
      {"an IPv6 literal endpoint in a home network", "fd12:3456:789a::/64", "", "2001:db8:60::5", detected,
       "10.6.0.0/24, fd12:3456:789a::/64, 192.168.1.0/24, fd12:1::/64"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config::Config c = Record("home");
    c.NetworkCIDR6 = k.network6;
    c.WgSelf.HomeNetworks = k.storedHome;
    c.WgSelf.FQDN = k.fqdn;
    // This peer has only an IPv4 address in all rows; it is the client network of the
    // configuration that lets IPv6 home networks in.
    config::WgPeer peer = testing_host::Client({.id = "p1", .name = "Phone", .address = "10.6.0.2"});
    EXPECT_EQ(LineOf(wgconf::ProfileText(c, peer, {.detectedHome = k.detected}), "AllowedIPs"), k.allowed);
  }
}

TEST(NetworkList, CanonicalAndRefused) {
  EXPECT_EQ(net::NetworkList(" 192.168.1.7/24 ,10.0.0.0/8,192.168.1.0/24, fd00::1/64").value(),
            (std::vector<std::string>{"192.168.1.0/24", "10.0.0.0/8", "fd00::/64"}));
  // An empty text is a valid, empty list and not an error.
  EXPECT_EQ(net::NetworkList("").value(), std::vector<std::string>{});
  // One bad entry refuses the whole list, and the reason quotes it without the space before it.
  EXPECT_EQ(net::NetworkList("192.168.1.0/24, lan").error().reason, "\"lan\" is not a network");
  EXPECT_FALSE(net::NetworkList("192.168.1.0/33").has_value());
}

}  // namespace
