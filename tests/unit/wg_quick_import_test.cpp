// Import of wg-quick files: tables of good files (hand-written, commented,
// IPv6, a peer without allowed networks) with what each peer becomes, and of
// broken ones with the message each gives; a refused import leaves the
// record as it was.
#include "internal/tools/wg_quick_import.h"

#include <gtest/gtest.h>

#include "tests/support/wg_keys.h"

namespace {

using namespace testing_host::keys;

// Drives the wg-quick import in its two stages: ParseWgQuick reads text into a parsed form or an
// error naming a line, and ImportWgQuick puts that form into a Config and returns the new peers'
// IDs. One table runs both stages on good files and compares the resulting record field by field;
// a second expects the parser alone to refuse. The single tests cover the notes on dropped
// settings, the size limit and clashes with stored peers. Files are written with placeholders such
// as $P1, which Sub turns into real keys before parsing.
std::string Sub(std::string text) {
  const std::pair<std::string, std::string> keys[] = {
      {"$SPRIV", kServerPrivateKey}, {"$P1", kKey1}, {"$P2", kKey2}, {"$P3", kKey3}, {"$PSK", kPresharedKey}};
  for (const auto& [from, to] : keys) {
    // The search starts again from the front after each replacement, which ends only because
    // base64 keys hold no $ and so never bring a placeholder back. A new placeholder must not
    // begin with an existing one: $P10 would be taken as $P1 followed by 0.
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  return text;
}

// What one imported peer must hold.
struct PeerWant {
  // publicKey and psk hold placeholders that are expanded when compared; the rest are literal. An
  // empty string means the field must be empty, not that it goes unchecked.
  std::string name, publicKey, address, allowed, fqdn, port, keepalive, psk;
};

// The label becomes part of the test's name, so it may hold only letters, digits and underscores.
// Peers are listed in the file's order.
struct GoodCase {
  const char* label;
  std::string file;
  std::string network, serverAddress, listenPort, dns, postUp, preDown;
  std::vector<PeerWant> peers;
};

class GoodFiles : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodFiles, ImportAsWritten) {
  const GoodCase& g = GetParam();
  auto parsed = tools::ParseWgQuick(Sub(g.file));
  ASSERT_TRUE(parsed) << parsed.error();
  config::Config c;
  // No table entry uses this network, so a match below shows that the import replaced it with the
  // file's own.
  c.NetworkCIDR = "192.168.99.0/24";
  // The import puts this name in place of %i in the hook lines.
  c.WgInterface = "wg0";
  // The file has no say over the server's ID and name; both must come through the import
  // unchanged.
  c.WgSelf.ID = "server";
  c.WgSelf.Name = "WG Server";
  auto ids = tools::ImportWgQuick(c, *parsed);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(c.NetworkCIDR, g.network);
  EXPECT_EQ(c.WgSelf.ID, "server");
  EXPECT_EQ(c.WgSelf.Name, "WG Server");
  EXPECT_EQ(c.WgSelf.PrivateKey, kServerPrivateKey);
  // The files give only the server's private key, so the public one has to be derived from it.
  EXPECT_EQ(c.WgSelf.PublicKey, kServerPublicKey);
  EXPECT_EQ(c.WgSelf.Address, g.serverAddress);
  EXPECT_EQ(c.WgSelf.ListenPort, g.listenPort);
  EXPECT_EQ(c.WgSelf.DNS, g.dns);
  // Repeated PostUp lines are joined with a newline in file order.
  EXPECT_EQ(c.WgSelf.PostUp, g.postUp);
  // A PostDown line is not folded into PreDown: the file that has both must yield just "echo
  // down".
  EXPECT_EQ(c.WgSelf.PreDown, g.preDown);
  // Both sizes are asserted, not merely expected, because the loop below indexes all three lists
  // by the same i.
  ASSERT_EQ(c.WgPeers.size(), g.peers.size());
  ASSERT_EQ(ids->size(), g.peers.size());
  for (size_t i = 0; i < g.peers.size(); ++i) {
    const config::WgPeer& p = c.WgPeers[i];
    const PeerWant& w = g.peers[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(p.ID, (*ids)[i]);
    EXPECT_EQ(p.ID.size(), 20u);
    // A name comes from a comment above the [Peer] header, even across a blank line, or on the
    // header itself, with a leading "Name =" dropped. A comment under the header does not count,
    // so "phone" becomes Peer 1. The fallback number is the peer's place in the file, named peers
    // included: after "office" comes Peer 2.
    EXPECT_EQ(p.Name, w.name);
    EXPECT_TRUE(p.Enabled);
    // A wg-quick file carries only the public keys of its peers, so there is nothing to store
    // here.
    EXPECT_EQ(p.PrivateKey, "");
    EXPECT_EQ(p.PublicKey, Sub(w.publicKey));
    EXPECT_EQ(p.Address, w.address);
    EXPECT_EQ(p.AllowedIPs, w.allowed);
    EXPECT_EQ(p.FQDN, w.fqdn);
    // Without an Endpoint the host is empty and the port 51820. An IPv6 endpoint loses its
    // brackets: [2001:db8::7]:51820 is stored as 2001:db8::7 and 51820.
    EXPECT_EQ(p.ListenPort, w.port);
    // Both "off" and a missing line are stored as 0.
    EXPECT_EQ(p.PersistentKeepalive, w.keepalive);
    EXPECT_EQ(p.PresharedKey, Sub(w.psk));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoodFiles,
    ::testing::Values(
        GoodCase{"handwritten",
                 "[Interface]\nPrivateKey = $SPRIV\nAddress = 10.8.0.1/24\nListenPort = 51000\n\n"
                 "[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.2/32\n",
                 "10.8.0.0/24", "10.8.0.1", "51000", "", "", "",
                 {{"Peer 1", "$P1", "10.8.0.2", "10.8.0.2/32", "", "51820", "0", ""}}},
        GoodCase{"comments_blank_lines_and_names",
                 "# made by an installer script\r\n\r\n[Interface] # the server\r\n"
                 "Address=10.9.0.1/24\r\nPrivateKey=$SPRIV   # keep secret\r\nDNS = 1.1.1.1, 9.9.9.9\r\n"
                 "PostUp = iptables -A FORWARD -i %i -j ACCEPT\r\nPostUp = echo up\r\n"
                 "PreDown = echo down\r\nPostDown = iptables -D FORWARD -i %i -j ACCEPT\r\n\r\n"
                 "### Client alice\r\n\r\n[Peer]\r\nPublicKey = $P1\r\nPresharedKey = $PSK\r\n"
                 "AllowedIPs = 10.9.0.2/32, 192.168.5.0/24\r\nEndpoint = home.example.org:41000\r\n"
                 "PersistentKeepalive = 25\r\n\r\n"
                 "[Peer] # Name = bob's laptop\r\npublickey = $P2\r\nallowedips = 10.9.0.3/32\r\n"
                 "# PostUp = not a name\r\n[Peer]\r\nPublicKey = $P3\r\nAllowedIPs = 10.9.0.4/32\r\n"
                 "PersistentKeepalive = off\r\n",
                 "10.9.0.0/24", "10.9.0.1", "51820", "1.1.1.1,9.9.9.9",
                 "iptables -A FORWARD -i wg0 -j ACCEPT\necho up", "echo down",
                 {{"Client alice", "$P1", "10.9.0.2", "10.9.0.2/32,192.168.5.0/24", "home.example.org", "41000",
                   "25", "$PSK"},
                  {"bob's laptop", "$P2", "10.9.0.3", "10.9.0.3/32", "", "51820", "0", ""},
                  {"Peer 3", "$P3", "10.9.0.4", "10.9.0.4/32", "", "51820", "0", ""}}},
        GoodCase{"ipv6",
                 "[Interface]\nPrivateKey = $SPRIV\nAddress = fd00:8::1/64\nListenPort = 51820\n"
                 "DNS = 2606:4700:4700::1111\n"
                 "[Peer]\n# Name = phone\nPublicKey = $P1\nAllowedIPs = fd00:8::2/128\n"
                 "Endpoint = [2001:db8::7]:51820\n",
                 "fd00:8::/64", "fd00:8::1", "51820", "2606:4700:4700::1111", "", "",
                 {{"Peer 1", "$P1", "fd00:8::2", "fd00:8::2/128", "2001:db8::7", "51820", "0", ""}}},
        GoodCase{"dual_stack_and_peer_without_allowed_ips",
                 "[Interface]\nPrivateKey = $SPRIV\nAddress = fd00:8::1/64, 10.7.0.1/24\n"
                 "# office\n[Peer]\nPublicKey = $P1\n[Peer]\nPublicKey = $P2\n"
                 "AllowedIPs = fd00:8::3/128, 10.7.0.3/32\n",
                 "10.7.0.0/24", "10.7.0.1", "51820", "", "", "",
                 {{"office", "$P1", "", "", "", "51820", "0", ""},
                  {"Peer 2", "$P2", "10.7.0.3", "fd00:8::3/128,10.7.0.3/32", "", "51820", "0", ""}}}),
    [](const auto& info) { return std::string(info.param.label); });

// The message is compared whole, so any change to the parser's wording has to be made here too.
struct BadCase {
  const char* label;
  std::string file;
  std::string message;
};

class BrokenFiles : public ::testing::TestWithParam<BadCase> {};

TEST_P(BrokenFiles, RefusedWithTheLine) {
  // No Config is involved: everything in this table must be caught from the text alone, before an
  // import could touch a record.
  auto parsed = tools::ParseWgQuick(Sub(GetParam().file));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), GetParam().message);
}

constexpr char kHead[] = "[Interface]\nPrivateKey = $SPRIV\nAddress = 10.8.0.1/24\n";

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenFiles,
    ::testing::Values(
        BadCase{"empty", "", "no [Interface] section: this is not a wg-quick configuration file"},
        BadCase{"json", "{\"Username\": \"admin\"}\n",
                "line 1: \"{\"Username\": \"admin\"}\" is neither a section header nor key = value"},
        BadCase{"key_before_section", "PrivateKey = $SPRIV\n[Interface]\n", "line 1: a key before the first section"},
        BadCase{"unknown_section", std::string(kHead) + "[Peers]\n",
                "line 4: unknown section [Peers] (a wg-quick file has [Interface] and [Peer])"},
        BadCase{"unknown_key", std::string(kHead) + "[Peer]\nPublicKey = $P1\nColor = red\n",
                "line 6: unknown key in [Peer]"},
        BadCase{"duplicate_key_in_section", std::string(kHead) + "ListenPort = 1\nListenPort = 2\n",
                "line 5: ListenPort is given twice in this section (first on line 4)"},
        BadCase{"bad_private_key", "[Interface]\nPrivateKey = abc\nAddress = 10.8.0.1/24\n",
                "line 2: PrivateKey is not a WireGuard key (44 characters of base64)"},
        BadCase{"no_private_key", "[Interface]\nAddress = 10.8.0.1/24\n", "line 1: [Interface] has no PrivateKey"},
        BadCase{"no_address", "[Interface]\nPrivateKey = $SPRIV\n", "line 1: [Interface] has no Address"},
        BadCase{"host_address_only", "[Interface]\nPrivateKey = $SPRIV\nAddress = 10.8.0.1\n",
                "line 1: the address 10.8.0.1 gives no client network: write it with its prefix length (such as "
                "10.8.0.1/24)"},
        BadCase{"bad_port", std::string(kHead) + "ListenPort = 70000\n",
                "line 4: ListenPort \"70000\" is not a port from 1 to 65535"},
        BadCase{"dns_search_domain", std::string(kHead) + "DNS = 1.1.1.1, lan\n",
                "line 4: DNS \"lan\" is not an IP address (search domains are not kept)"},
        BadCase{"peer_without_key", std::string(kHead) + "\n[Peer]\nAllowedIPs = 10.8.0.2/32\n",
                "line 5: [Peer] has no PublicKey"},
        BadCase{"bad_allowed_ip", std::string(kHead) + "[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.300/32\n",
                "line 6: \"10.8.0.300/32\" is not an address or network"},
        BadCase{"bad_endpoint", std::string(kHead) + "[Peer]\nPublicKey = $P1\nEndpoint = example.org\n",
                "line 6: Endpoint \"example.org\" is not host:port"},
        BadCase{"duplicate_public_key",
                std::string(kHead) + "[Peer]\nPublicKey = $P1\n[Peer]\nPublicKey = $P1\n",
                "line 6: the public key is already used on line 4"},
        BadCase{"server_key_as_peer", std::string(kHead) + "[Peer]\nPublicKey = FI8Z7g+jIlw+FwerM4oigRFTvTv5hOpGSYZjHT0oDRs=\n",
                "line 4: the public key is already used on line 1"},
        BadCase{"outside_client_network",
                std::string(kHead) + "[Peer]\nPublicKey = $P1\nAllowedIPs = 10.9.0.2/32\n",
                "line 4: the address 10.9.0.2 is outside the client network 10.8.0.0/24"},
        BadCase{"address_taken_twice",
                std::string(kHead) + "[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.2/32\n\n[Peer]\n"
                                     "PublicKey = $P2\nAllowedIPs = 10.8.0.2/32\n",
                "line 8: the address 10.8.0.2 is already used on line 4"},
        BadCase{"server_address_taken",
                std::string(kHead) + "[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.1/32\n",
                "line 4: the address 10.8.0.1 is already used on line 1"},
        BadCase{"binary", std::string(kHead) + std::string("Listen\0Port = 1\n", 16),
                "line 4: the file holds a NUL byte: it is not a text file"}),
    [](const auto& info) { return std::string(info.param.label); });

// What the console cannot keep or run as wg-quick would is named, by line.
TEST(WgQuickImport, LinesNotKeptAsTheyWereAreNamed) {
  auto parsed = tools::ParseWgQuick(Sub("[Interface]\nPrivateKey = $SPRIV\nAddress = fd00::1/64, 10.8.0.1/24\n\n"
                                        "MTU = 1420\nPostUp = iptables -A x; echo done\n"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->notes, (std::vector<std::string>{
                               "line 5: mtu is not kept: the console has no such setting",
                               "line 6: the console runs this line without a shell, so shell syntax in it (; | & $ "
                               "and the like) does not work as under wg-quick",
                               "line 1: address fd00::1/64 is not kept: the console holds one server address"}));
}

TEST(WgQuickImport, TooLargeIsRefusedUnread) {
  // One byte over the limit. Read as text this would be a single comment and fail for want of an
  // [Interface] section, so the size message shows that the limit is checked first.
  std::string big(tools::kMaxWgQuickBytes + 1, '#');
  auto parsed = tools::ParseWgQuick(big);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "the file is larger than 8 MiB");
}

// Clashes with what is stored are refused and change nothing.
TEST(WgQuickImport, ClashWithStoredPeerChangesNothing) {
  config::Config c;
  c.NetworkCIDR = "10.8.0.0/24";
  // Not a real key, just a value that would visibly change if a refused import had already copied
  // the server's part.
  c.WgSelf.PrivateKey = "old";
  config::WgPeer stored;
  stored.ID = "stored";
  stored.PublicKey = kKey1;
  stored.Address = "10.8.0.5";
  c.WgPeers.push_back(stored);
  const config::Config before = c;
  const std::pair<std::string, std::string> cases[] = {
      {"[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.9/32\n", "line 4: the public key is already used by a stored peer"},
      {"[Peer]\nPublicKey = $P2\nAllowedIPs = 10.8.0.5/32\n",
       "line 4: the address 10.8.0.5 is already used by a stored peer"},
  };
  for (const auto& [peers, message] : cases) {
    auto parsed = tools::ParseWgQuick(Sub(std::string(kHead) + peers));
    // The parser knows nothing of stored peers, so these files must parse; the refusal belongs to
    // ImportWgQuick.
    ASSERT_TRUE(parsed) << parsed.error();
    auto ids = tools::ImportWgQuick(c, *parsed);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error(), message);
    // The whole record is compared, and c is not reset between cases, so the second one also
    // relies on the first having left it alone.
    EXPECT_EQ(c, before);
  }
}

}  // namespace
