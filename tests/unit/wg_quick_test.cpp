// Import of wg-quick files: tables of good files (hand-written, commented,
// IPv6, a peer without allowed networks) with what each peer becomes, of
// broken ones with the message each gives, of PostUp, PreDown and PostDown
// values as people write them, and of the comments other tools name peers
// with; a refused import leaves the record as it was; and what a takeover
// adds to the import.
#include "internal/tunnel/takeover.h"
#include "internal/wgconf/wg_quick.h"

#include <gtest/gtest.h>

#include "config/identity.h"
#include "tests/support/wg_keys.h"

namespace {

using namespace testing_host::keys;

// Expands the key placeholders of a table entry, both in input files and in expected values. No
// placeholder is a prefix of another, so the order of the list does not matter. Text without one
// comes back unchanged, which keeps an expected empty key empty and lets a shell fragment such as
// $(ls) reach the parser as written.
std::string Sub(std::string text) {
  const std::pair<std::string, std::string> keys[] = {
      {"$SPRIV", kServerPrivateKey}, {"$P1", kKey1}, {"$P2", kKey2}, {"$P3", kKey3}, {"$PSK", kPresharedKey}};
  for (const auto& [from, to] : keys) {
    // The search starts from the beginning again after each replacement, so a placeholder used
    // several times is replaced everywhere. The loop ends because the inserted keys are base64,
    // which has no dollar sign and so can never form a new placeholder.
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  return text;
}

// A record of the client network 10.8.0.0/24 with one stored peer.
config::Config WithStoredPeer(const std::string& key, const std::string& address) {
  config::Config c;
  c.NetworkCIDR = "10.8.0.0/24";
  // A value no imported file carries, so a refused import that had already written the server's
  // key would show up when the record is compared with its earlier copy.
  c.WgSelf.PrivateKey = "old";
  config::WgPeer stored;
  // No Name is set, so the messages expected for this peer call it by its ID, as in "already used
  // by peer stored".
  stored.ID = "stored";
  stored.PublicKey = key;
  // Stored exactly as passed, with its blanks, prefix lengths or lists, because the clash test
  // depends on the import reading such spellings.
  stored.Address = address;
  c.WgPeers.push_back(stored);
  return c;
}

// What one imported peer must hold.
struct PeerWant {
  // The values are text as the record holds it. publicKey and psk may be placeholders and are
  // expanded when compared; port and keepalive hold the defaults "51820" and "0" when the file
  // gives none.
  std::string name, publicKey, address, allowed, fqdn, port, keepalive, psk;
};

struct GoodCase {
  const char* label;
  std::string file;
  // The server fields expected after the import, with %i already replaced by the interface name.
  // For a file with IPv6 alone, network holds the IPv6 network and network6 stays empty.
  std::string network, serverAddress, listenPort, dns, postUp, preDown;
  std::vector<PeerWant> peers;
  // Last and with a default, so that entries of one address family can leave it out of their
  // braces.
  std::string network6 = {};  // the IPv6 client network beside the IPv4 one
};

class GoodFiles : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodFiles, ImportAsWritten) {
  const GoodCase& g = GetParam();
  auto parsed = wgconf::ParseWgQuick(Sub(g.file));
  // Stops here on failure, since the lines below dereference the result; the reason is read only
  // when there is an error to print.
  ASSERT_TRUE(parsed) << parsed.error().reason;
  config::Config c;
  // A network that no table entry uses, so finding the expected one afterwards proves that the
  // import replaced it.
  c.NetworkCIDR = "192.168.99.0/24";
  // The name that %i turns into: "-i %i" in the file is expected back as "-i wg0".
  c.WgInterface = "wg0";
  // ID and Name have no counterpart in a wg-quick file. They are set before the import to check
  // that it leaves them alone.
  c.WgSelf.ID = "server";
  c.WgSelf.Name = "WG Server";
  c.WgSelf.Reach = "home";  // the console's own peers' choice, not the imported ones'
  auto ids = wgconf::ImportWgQuick(c, *parsed);
  ASSERT_TRUE(ids) << ids.error().reason;
  EXPECT_EQ(c.NetworkCIDR, g.network);
  EXPECT_EQ(c.NetworkCIDR6, g.network6);
  EXPECT_EQ(c.WgSelf.ID, "server");
  EXPECT_EQ(c.WgSelf.Name, "WG Server");
  EXPECT_EQ(c.WgSelf.PrivateKey, kServerPrivateKey);
  // The file gives only the private key, so the public key has to be derived from it during the
  // import.
  EXPECT_EQ(c.WgSelf.PublicKey, kServerPublicKey);
  EXPECT_EQ(c.WgSelf.Address, g.serverAddress);
  EXPECT_EQ(c.WgSelf.ListenPort, g.listenPort);
  EXPECT_EQ(c.WgSelf.DNS, g.dns);
  EXPECT_EQ(c.WgSelf.PostUp, g.postUp);
  EXPECT_EQ(c.WgSelf.PreDown, g.preDown);
  // Both sizes must match before the loop, which indexes the peers, the ids and the expectations
  // with the same i.
  ASSERT_EQ(c.WgPeers.size(), g.peers.size());
  ASSERT_EQ(ids->size(), g.peers.size());
  for (size_t i = 0; i < g.peers.size(); ++i) {
    const config::WgPeer& p = c.WgPeers[i];
    const PeerWant& w = g.peers[i];
    SCOPED_TRACE(w.name);
    // The returned ids stand in the order of the stored peers, which is also the order of the
    // [Peer] sections in the file.
    EXPECT_EQ(p.ID, (*ids)[i]);
    EXPECT_EQ(p.ID.size(), 20u);
    EXPECT_EQ(p.Name, w.name);
    EXPECT_TRUE(p.Enabled);
    // A [Peer] section carries only the peer's public key, so there is no private key to store.
    EXPECT_EQ(p.PrivateKey, "");
    EXPECT_EQ(p.PublicKey, Sub(w.publicKey));
    EXPECT_EQ(p.Address, w.address);
    EXPECT_EQ(p.AllowedIPs, w.allowed);
    // Endpoint is split in two: "home.example.org:41000" gives the host here and the port in
    // ListenPort. For "[2001:db8::7]:51820" the brackets are dropped from the host.
    EXPECT_EQ(p.FQDN, w.fqdn);
    EXPECT_EQ(p.ListenPort, w.port);
    EXPECT_EQ(p.PersistentKeepalive, w.keepalive);
    EXPECT_EQ(p.PresharedKey, Sub(w.psk));
    EXPECT_EQ(p.Reach, "custom") << "its profile is not the console's: the board forwards for it as before";
  }
  EXPECT_EQ(c.WgSelf.Reach, "home");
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
                 "iptables -A FORWARD -i wg0 -j ACCEPT\necho up", "echo down\niptables -D FORWARD -i wg0 -j ACCEPT",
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
                 {{"phone", "$P1", "fd00:8::2", "fd00:8::2/128", "2001:db8::7", "51820", "0", ""}}},
        GoodCase{"dual_stack_and_peer_without_allowed_ips",
                 "[Interface]\nPrivateKey = $SPRIV\nAddress = fd00:8::1/64, 10.7.0.1/24\n"
                 "# office\n[Peer]\nPublicKey = $P1\n[Peer]\nPublicKey = $P2\n"
                 "AllowedIPs = fd00:8::3/128, 10.7.0.3/32\n",
                 "10.7.0.0/24", "10.7.0.1, fd00:8::1", "51820", "", "", "",
                 {{"office", "$P1", "", "", "", "51820", "0", ""},
                  {"Peer 2", "$P2", "10.7.0.3, fd00:8::3", "fd00:8::3/128,10.7.0.3/32", "", "51820", "0", ""}},
                 "fd00:8::/64"},
        // A link-local address (a running interface's own) gives no client
        // network; a host route of IPv6 outside its client network is a
        // routed network of the peer's, not its address; a peer of one
        // family keeps one.
        GoodCase{"dual_stack_peers_of_one_family",
                 "[Interface]\nPrivateKey = $SPRIV\nAddress = 10.7.0.1/24, fe80::1/64, FD00:8::1/64\n"
                 "[Peer]\nPublicKey = $P1\nAllowedIPs = 10.7.0.2/32, 2001:db8::9/128\n"
                 "[Peer]\nPublicKey = $P2\nAllowedIPs = fd00:8::3/128\n",
                 "10.7.0.0/24", "10.7.0.1, fd00:8::1", "51820", "", "", "",
                 {{"Peer 1", "$P1", "10.7.0.2", "10.7.0.2/32,2001:db8::9/128", "", "51820", "0", ""},
                  {"Peer 2", "$P2", "fd00:8::3", "fd00:8::3/128", "", "51820", "0", ""}},
                 "fd00:8::/64"}),
    [](const auto& info) { return std::string(info.param.label); });

// The message is compared whole and without expanding placeholders, so it must be the exact text,
// line number included.
struct BadCase {
  const char* label;
  std::string file;
  std::string message;
};

class BrokenFiles : public ::testing::TestWithParam<BadCase> {};

// These refusals come from the parser alone, before there is a record to import into: the faults
// can be seen within the file itself.
TEST_P(BrokenFiles, RefusedWithTheLine) {
  auto parsed = wgconf::ParseWgQuick(Sub(GetParam().file));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().reason, GetParam().message);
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

// What the console cannot keep or run as wg-quick would is named, by line;
// the rest of the file is imported.
TEST(WgQuickImport, LinesNotKeptAsTheyWereAreNamed) {
  // Each line mixes something the console can keep with something it cannot, apart from MTU, which
  // is dropped whole. The second IPv6 address is the surplus one, since fd00::1 already fills that
  // family's place.
  auto parsed = wgconf::ParseWgQuick(Sub("[Interface]\nPrivateKey = $SPRIV\n"
                                        "Address = fd00::1/64, 10.8.0.1/24, fd00::2/64\n\n"
                                        "MTU = 1420\nPostUp = iptables -A x; echo done | tee log\n"
                                        "DNS = 1.1.1.1, lan, 9.9.9.9\n"));
  ASSERT_TRUE(parsed) << parsed.error().reason;
  EXPECT_EQ(parsed->notes, (std::vector<std::string>{
                               "line 5: mtu is not kept: the console has no such setting",
                               "line 6: PostUp \"echo done | tee log\" is not kept: it needs a shell (| & $ ` ( ) "
                               "< > quotes and the like), and the console runs these lines without one",
                               "line 7: DNS search domain lan is not kept: the console gives clients DNS servers only",
                               "line 1: address fd00::2/64 is not kept: the console holds one server address of "
                               "each family, each in a network"}));
  EXPECT_EQ(parsed->server.Address, "10.8.0.1, fd00::1");
  EXPECT_EQ(parsed->network6, "fd00::/64");
  // The value is cut at the semicolon and each command is judged alone, so the one with a pipe is
  // dropped without taking its neighbour along.
  EXPECT_EQ(parsed->server.PostUp, "iptables -A x");
  EXPECT_EQ(parsed->server.DNS, "1.1.1.1,9.9.9.9");
}

// PostUp, PreDown and PostDown as people write them: cut at ; into lines
// the runner can run, PostDown's lines after PreDown's, and what needs a
// shell named and left out.
struct HookCase {
  const char* label;
  std::string lines;  // [Interface] lines after the head
  std::string postUp, preDown;
  std::vector<std::string> dropped;  // the commands named as not kept, in order
};

class Hooks : public ::testing::TestWithParam<HookCase> {};

TEST_P(Hooks, CarriedOrNamed) {
  const HookCase& h = GetParam();
  auto parsed = wgconf::ParseWgQuick(Sub("[Interface]\nPrivateKey = $SPRIV\nAddress = 10.8.0.1/24\n" + h.lines));
  ASSERT_TRUE(parsed) << parsed.error().reason;
  config::Config c;
  // Differs from the wg0 used elsewhere, so a fixed interface name in place of the record's would
  // fail here.
  c.WgInterface = "wg3";
  ASSERT_TRUE(wgconf::ImportWgQuick(c, *parsed));
  EXPECT_EQ(c.WgSelf.PostUp, h.postUp);
  EXPECT_EQ(c.WgSelf.PreDown, h.preDown);
  std::vector<std::string> dropped;
  for (const std::string& note : parsed->notes) {
    // The closing mark is searched for together with the words after it, because a command may
    // hold quotes of its own, as in --comment "a; b". Notes about other things lack that ending
    // and are skipped.
    size_t open = note.find(" \""), close = note.find("\" is not kept: it needs a shell");
    if (open != std::string::npos && close != std::string::npos) dropped.push_back(note.substr(open + 2, close - open - 2));
  }
  EXPECT_EQ(dropped, h.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hooks,
    ::testing::Values(
        HookCase{"nat_lines_joined_with_semicolons",
                 "PostUp = iptables -A FORWARD -i %i -j ACCEPT; iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE\n"
                 "PostDown = iptables -D FORWARD -i %i -j ACCEPT; iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE\n",
                 "iptables -A FORWARD -i wg3 -j ACCEPT\niptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE",
                 "iptables -D FORWARD -i wg3 -j ACCEPT\niptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE",
                 {}},
        HookCase{"predown_then_postdown_in_file_order",
                 "PostDown = echo c\nPreDown = echo a;echo b\nPostDown = echo d ;; \n", "",
                 "echo a\necho b\necho c\necho d", {}},
        HookCase{"blanks_of_any_length_become_single_spaces",
                 "PostUp = ip  route\tadd 10.9.0.0/24   dev %i\n", "ip route add 10.9.0.0/24 dev wg3", "", {}},
        HookCase{"negation_inside_a_command_is_an_argument",
                 "PostUp = iptables -t nat -A POSTROUTING ! -o %i -j MASQUERADE\n",
                 "iptables -t nat -A POSTROUTING ! -o wg3 -j MASQUERADE", "", {}},
        HookCase{"nft_set_braces_are_words",
                 "PostUp = nft add element inet f allowed { 10.8.0.2 }\n",
                 "nft add element inet f allowed { 10.8.0.2 }", "", {}},
        HookCase{"shell_syntax_left_out",
                 "PostUp = sysctl -w net.ipv4.ip_forward=1; echo 1 > /proc/sys/x; iptables -A a && iptables -A b\n"
                 "PostUp = ip link set $(ls) up; A=1 iptables -A c; ! true; rm /tmp/*.x; ls ~/x; echo {a,b}\n"
                 "PostDown = iptables -D x -m comment --comment \"a; b\"\n",
                 "sysctl -w net.ipv4.ip_forward=1", "",
                 {"echo 1 > /proc/sys/x", "iptables -A a && iptables -A b", "ip link set $(ls) up", "A=1 iptables -A c",
                  "! true", "rm /tmp/*.x", "ls ~/x", "echo {a,b}", "iptables -D x -m comment --comment \"a; b\""}}),
    [](const auto& info) { return std::string(info.param.label); });

// The name of a peer from the comments of the tools that write these files.
struct NameCase {
  const char* label;
  std::string peers;  // the file after the [Interface] section
  // One entry for each peer, in file order. An empty string means that the comments gave no name;
  // the "Peer 1" kind of name is filled in later, by the import.
  std::vector<std::string> names;
};

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, TakenFromTheComments) {
  auto parsed = wgconf::ParseWgQuick(Sub(std::string(kHead) + "ListenPort = 51820\n" + GetParam().peers));
  ASSERT_TRUE(parsed) << parsed.error().reason;
  std::vector<std::string> names;
  // Read from the parser's result and not from a record, so that a peer left without a name can be
  // told from one that was numbered.
  for (const wgconf::ImportedPeer& p : parsed->peers) names.push_back(p.peer.Name);
  EXPECT_EQ(names, GetParam().names);
}

// An explicit Name line beats a comment on the header, a marker and a plain comment above. Without
// one, a lone plain comment is taken, but two of them are ambiguous and name nothing.
// Commented-out keys do not count, so "# Office" is still alone beside "# PublicKey = old". Once a
// section has its first key, a comment below belongs to the next peer, and an end marker names
// neither the peer before it nor the one after.
INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    ::testing::Values(
        NameCase{"comment_below_the_header", "[Peer]\n# Phone\nPublicKey = $P1\n", {"Phone"}},
        NameCase{"comment_above_after_blank_lines", "\n# Laptop\n\n[Peer]\nPublicKey = $P1\n", {"Laptop"}},
        NameCase{"comment_on_the_header", "[Peer] # tablet\n# added 2024-01-02\nPublicKey = $P1\n", {"tablet"}},
        NameCase{"name_line_in_a_block_above",
                 "# ID: 4f1c2e\n# Name: Anna's phone\n# Created: 2024-03-01\n# Updated: 2024-05-01\n[Peer]\n"
                 "PublicKey = $P1\n",
                 {"Anna's phone"}},
        NameCase{"name_line_below_wins_over_a_comment_above",
                 "# a comment\n[Peer]\n# Name = bob\nPublicKey = $P1\n", {"bob"}},
        NameCase{"name_line_wins_over_the_header_comment", "[Peer] # 2024\n# name=carol\nPublicKey = $P1\n",
                 {"carol"}},
        NameCase{"begin_and_end_markers",
                 "# BEGIN_PEER alice\n[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.2/32\n# END_PEER alice\n\n"
                 "# BEGIN_PEER bob\n[Peer]\nPublicKey = $P2\nAllowedIPs = 10.8.0.3/32\n# END_PEER bob\n",
                 {"alice", "bob"}},
        NameCase{"name_line_wins_over_a_marker", "# begin x\n# Name = dave\n[Peer]\nPublicKey = $P1\n", {"dave"}},
        NameCase{"two_plain_comments_name_nothing", "# one\n# two\n[Peer]\nPublicKey = $P1\n", {""}},
        NameCase{"end_marker_alone_names_nothing",
                 "[Peer]\nPublicKey = $P1\n# END_PEER a\n[Peer]\nPublicKey = $P2\n", {"", ""}},
        NameCase{"commented_key_is_no_name", "[Peer]\n# PublicKey = old\n# Office\nPublicKey = $P1\n", {"Office"}},
        NameCase{"comment_after_the_first_key_belongs_to_the_next",
                 "[Peer]\nPublicKey = $P1\n# Phone\n[Peer]\nPublicKey = $P2\n", {"", "Phone"}},
        NameCase{"interface_comments_are_not_a_peers",
                 "# Server notes\n[Peer]\n# Name: eve\nPublicKey = $P1\n", {"eve"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WgQuickImport, TooLargeIsRefusedUnread) {
  // One byte over the limit and nothing but comment signs. Had the text been read, the complaint
  // would be about the missing [Interface] section, so the size message shows that the length is
  // checked first.
  std::string big(wgconf::kMaxWgQuickBytes + 1, '#');
  auto parsed = wgconf::ParseWgQuick(big);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().reason, "the file is larger than 8 MiB");
}

// Clashes with what is stored are refused and change nothing. A stored
// peer's address is taken however the record has it written (a prefix
// length, blanks, one item of a list), and the imported server may not take
// a stored peer's address or key either.
TEST(WgQuickImport, ClashWithStoredPeerChangesNothing) {
  const std::string atFive = "line 4: the address 10.8.0.5 is already used by a stored peer";
  const std::string peerAtFive = "[Peer]\nPublicKey = $P2\nAllowedIPs = 10.8.0.5/32\n";
  const std::string serverClash = "line 1: the imported server clashes with the stored records: ";
  const struct {
    std::string key, address, peers, message;
  } cases[] = {
      {kKey1, "10.8.0.5", "[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.9/32\n",
       "line 4: the public key is already used by a stored peer"},
      {kKey1, "10.8.0.5", peerAtFive, atFive},
      {kKey1, "10.8.0.5/32", peerAtFive, atFive},
      {kKey1, " 10.8.0.5 ", peerAtFive, atFive},
      {kKey1, "10.8.0.5/24", peerAtFive, atFive},
      {kKey1, "10.8.0.6/32, 10.8.0.5/32", peerAtFive, atFive},
      {kKey1, "fd00::5/128,10.8.0.5", peerAtFive, atFive},
      {kKey1, "10.8.0.1", "", serverClash + "10.8.0.1 is already used by peer stored"},
      {kKey1, " 10.8.0.1/32", "", serverClash + "10.8.0.1 is already used by peer stored"},
      {kServerPublicKey, "10.8.0.5", "",
       serverClash + "This public key is already used by peer stored: the server needs a key of its own"},
  };
  for (const auto& t : cases) {
    config::Config c = WithStoredPeer(t.key, t.address);
    // A full copy taken before the import, so the comparison below covers the whole record, the
    // server's settings as well as the list of peers.
    const config::Config before = c;
    auto parsed = wgconf::ParseWgQuick(Sub(std::string(kHead) + t.peers));
    // Parsing has to succeed in every case here: the parser is given no record, so a clash with
    // stored peers can only appear in the import.
    ASSERT_TRUE(parsed) << parsed.error().reason;
    auto ids = wgconf::ImportWgQuick(c, *parsed);
    // The address is printed in quotes because some cases differ only in the blanks around it.
    ASSERT_FALSE(ids) << '"' << t.address << '"';
    EXPECT_EQ(ids.error().reason, t.message) << '"' << t.address << '"';
    EXPECT_EQ(c, before);
  }
}


}  // namespace

namespace {

// A takeover's import: the server's Allowed IPs move with the client network
// when they were that network, and stay as typed otherwise.
TEST(TakeoverImport, TheServersAllowedIPsFollowTheClientNetworkOnlyWhenTheyWereIt) {
  auto parsed = wgconf::ParseWgQuick(Sub("[Interface]\nAddress = 10.8.0.1/24\nPrivateKey = $SPRIV\n"));
  ASSERT_TRUE(parsed) << parsed.error().reason;
  const std::pair<std::string, std::string> cases[] = {
      {"10.6.0.0/24", "10.8.0.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.6.0.0/24, 192.168.1.0/24", "10.6.0.0/24, 192.168.1.0/24"},
      {"", ""},
  };
  for (const auto& [allowed, want] : cases) {
    config::Config c;
    c.NetworkCIDR = "10.6.0.0/24";
    c.WgInterface = "wg0";
    c.WgSelf.AllowedIPs = allowed;
    ASSERT_TRUE(tunnel::ImportTakeover(c, *parsed));
    EXPECT_EQ(c.NetworkCIDR, "10.8.0.0/24");
    EXPECT_EQ(c.WgSelf.AllowedIPs, want) << allowed;
  }
}

// The board of the checks below: eth0 on 10.0.0.0/24, its default route via
// 10.0.0.1.
net::HostNetworks Board() {
  net::HostNetworks h;
  h.own = {{"10.0.0.0/24", "eth0"}};
  h.uplink = {{"10.0.0.0/24", "eth0"}};
  h.gateways = {{"10.0.0.1/32", "eth0"}};
  return h;
}

// Networks a save would refuse are refused in an import too, within the file
// and against what is stored, naming the peer's line; nothing changes.
TEST(WgQuickImport, NetworksThatASaveRefusesAreRefused) {
  config::Config c;
  c.NetworkCIDR = "10.8.0.0/24";
  c.WgSelf.PrivateKey = "old";
  config::WgPeer stored;
  stored.ID = "stored";
  stored.Name = "Office";
  stored.PublicKey = kKey3;
  stored.Address = "10.8.0.5";
  stored.AllowedIPs = "10.8.0.5/32, 192.168.50.0/24";
  c.WgPeers.push_back(stored);
  const config::Config before = c;
  const std::pair<std::string, std::string> cases[] = {
      {"[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.2/32, 172.16.0.0/16\n"
       "[Peer]\nPublicKey = $P2\nAllowedIPs = 10.8.0.3/32, 172.16.4.0/24\n",
       "line 7: 172.16.4.0/24 overlaps 172.16.0.0/16, routed to peer Peer 1: a network can go to one peer only."},
      {"[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.2/32, 192.168.50.0/24\n",
       "line 4: 192.168.50.0/24 is already routed to peer Office: a network can go to one peer only."},
      {"[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.2/32, 0.0.0.0/1\n"
       "[Peer]\nPublicKey = $P2\nAllowedIPs = 10.8.0.3/32, 128.0.0.0/1\n",
       "line 4: 0.0.0.0/1 covers the board's gateway 10.0.0.1 (eth0)"},
      {"[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.2/32, 10.0.0.0/16\n",
       "line 4: 10.0.0.0/16 covers the board's gateway 10.0.0.1 (eth0)"},
  };
  for (const auto& [peers, message] : cases) {
    auto parsed = wgconf::ParseWgQuick(Sub(std::string(kHead) + peers));
    ASSERT_TRUE(parsed) << parsed.error().reason;
    auto ids = wgconf::ImportWgQuick(c, *parsed, Board());
    ASSERT_FALSE(ids) << peers;
    // Only the beginning is compared, as some of the expected messages stop before the full text
    // does. A reason shorter than the expected part still fails.
    EXPECT_EQ(ids.error().reason.substr(0, message.size()), message);
    EXPECT_EQ(c, before);
  }
  // With no host known, the two halves of IPv4 are still every address.
  auto halves = wgconf::ParseWgQuick(Sub(std::string(kHead) + cases[2].first));
  auto ids = wgconf::ImportWgQuick(c, *halves);
  ASSERT_FALSE(ids);
  // The number is the length of the expected text, so the two have to be changed together; the
  // same goes for the 55 below.
  EXPECT_EQ(ids.error().reason.substr(0, 80), "line 7: 10.8.0.3/32, 128.0.0.0/1, with the networks of the other peers, cover ev");
  // A client network over the board's own is refused on the [Interface] line.
  auto own = wgconf::ParseWgQuick(Sub("[Interface]\nPrivateKey = $SPRIV\nAddress = 10.0.0.200/24\n"));
  ASSERT_TRUE(own) << own.error().reason;
  ids = wgconf::ImportWgQuick(c, *own, Board());
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().reason.substr(0, 55), "line 1: 10.0.0.0/24 overlaps the board's own network 10");
  EXPECT_EQ(c, before);
}

// A reading of a running interface is text the administrator never saw: a
// refusal of its takeover names the peer by its key, or the [Interface] by
// the interface, where a file's names the line.
TEST(TakeoverImport, ARunningInterfacesRefusalNamesThePeerOrTheInterface) {
  config::Config c = WithStoredPeer(kKey3, "10.8.0.5");
  const config::Config before = c;
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kHead) + "[Peer]\nPublicKey = $P1\nAllowedIPs = 10.8.0.2/32\n"
                            "[Peer]\nPublicKey = $P2\nAllowedIPs = 10.8.0.5/32\n",
       "the peer " + std::string(kKey2) + " of wg0: the address 10.8.0.5 is already used by a stored peer"},
      {"[Interface]\nPrivateKey = $SPRIV\nAddress = 10.0.0.200/24\n",
       "the [Interface] of wg0: 10.0.0.0/24 overlaps the board's own network 10"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = wgconf::ParseWgQuick(Sub(text));
    ASSERT_TRUE(parsed) << parsed.error().reason;
    // The parser is given only text here, so the test marks the result itself as the reading of a
    // device and gives it the interface name that the messages mention.
    parsed->iface = "wg0";
    parsed->fromDevice = true;
    auto ids = tunnel::ImportTakeover(c, *parsed, Board());
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().reason.substr(0, message.size()), message);
    EXPECT_EQ(c, before);
  }
}

// 10,000 peers, each with a network of its own, import in one sort: every
// network of every peer is compared once, not once per peer.
TEST(WgQuickImport, TenThousandPeersAreCheckedTogether) {
  std::string file = "[Interface]\nPrivateKey = $SPRIV\nAddress = 10.8.0.1/16\n";
  for (int i = 0; i < 10000; ++i) {
    std::string host = "10.8." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256);
    file += "[Peer]\nPublicKey = " + config::NewKeyPair().value().PublicKey + "\nAllowedIPs = " + host +
            "/32, 172." + std::to_string(16 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
            std::to_string(i % 256) + "/32\n";
  }
  auto parsed = wgconf::ParseWgQuick(Sub(file));
  ASSERT_TRUE(parsed) << parsed.error().reason;
  config::Config c;
  // Passing the board brings its networks and gateway into the check as well, so all the
  // comparisons run on the large file.
  auto ids = wgconf::ImportWgQuick(c, *parsed, Board());
  ASSERT_TRUE(ids) << ids.error().reason;
  EXPECT_EQ(ids->size(), 10000u);
}

}  // namespace
