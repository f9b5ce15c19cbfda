// The record checks: a table of contradictory saves of a peer and of the
// server over one stored configuration and one host, the contradictions a
// file already holds (kept editable, reported as warnings), and the client
// network beside the host's own.
#include "internal/net/record_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/identity.h"
#include "tests/support/peer_record.h"

namespace {

using config::Config;
using config::WgPeer;
using net::Contradictions;

// Runs saves of a peer or of the server through the record checks and compares the map they
// return, from field name to message. Stored gives the server and four peers, Host the board's
// networks, and NewPeer a peer that contradicts nothing; a table row changes a copy and names the
// one field that must be reported, or none. The key pairs are made once and shared, so a row can
// hand a record a key that another one holds. Further tests cover contradictions that were stored
// before the save, which must not block it but are still reported by the Stored functions.
config::KeyPair Keys() { return config::NewKeyPair().value(); }

// These have to be true pairs, because a public key that does not match its private key is itself
// a contradiction. No record in Stored uses kNew.
const config::KeyPair kServer = Keys(), kPhone = Keys(), kOffice = Keys(), kNew = Keys();

// The board: eth0 on 10.0.0.0/24 and fd00:1::/64, the default route via
// 10.0.0.1, loopback.
net::HostNetworks Host() {
  net::HostNetworks h;
  h.own = {{"10.0.0.0/24", "eth0"}, {"fd00:1::/64", "eth0"}, {"127.0.0.0/8", "lo"}, {"::1/128", "lo"}};
  h.uplink = {{"10.0.0.0/24", "eth0"}, {"fd00:1::/64", "eth0"}};
  h.gateways = {{"10.0.0.1/32", "eth0"}};
  return h;
}

// Address and allowed are separate, so a peer can route more than its own address, as Office and
// Site do.
WgPeer Client(const std::string& id, const std::string& name, const std::string& address,
              const std::string& allowed, const config::KeyPair& keys) {
  WgPeer p = testing_host::Client({.id = id, .name = name, .address = address, .publicKey = keys.PublicKey,
                                   .privateKey = keys.PrivateKey});
  // Set after the helper has built the record, so this list replaces whatever the helper put
  // there.
  p.AllowedIPs = allowed;
  return p;
}

// The stored configuration: the server at 10.6.0.1, Phone stored as
// 10.6.0.5/32, Office disabled and imported (no private key) with a second
// network, Tablet on IPv6 in another spelling, Site routing the upper half
// of IPv4.
Config Stored() {
  Config c;
  c.NetworkCIDR = "10.6.0.0/24";
  c.WgInterface = "wg0";
  c.WgSelf = testing_host::Server({.id = "server00000000000000", .address = "10.6.0.1", .network = "10.6.0.0/24",
                                   .publicKey = kServer.PublicKey, .privateKey = kServer.PrivateKey});
  WgPeer office = Client("office00000000000000", "Office", "10.6.0.7", "10.6.0.7/32, 192.168.50.0/24", kOffice);
  // Office keeps only its public key. This and the next line must come before the list below,
  // which copies the peer.
  office.PrivateKey.clear();
  office.Enabled = false;
  // Phone has to stay first, as a later test takes it by index 0. Tablet and Site get new keys on
  // each call, so two results of Stored differ in those.
  c.WgPeers = {Client("phone000000000000000", "Phone", "10.6.0.5/32", "10.6.0.5/32", kPhone), office,
               Client("tablet00000000000000", "Tablet", "FD00:0::5/128", "fd00::5/128", Keys()),
               Client("site0000000000000000", "Site", "10.6.0.8", "10.6.0.8/32, 128.0.0.0/1", Keys())};
  c.WgPeersNull = false;
  return c;
}

// A new peer as the page proposes it: a free address and its own key pair.
WgPeer NewPeer() { return Client("new00000000000000000", "New", "10.6.0.9", "10.6.0.9/32", kNew); }

// got holds the one contradiction expected (a part of its message), or none.
void ExpectOnly(const Contradictions& got, const std::string& field, const std::string& message) {
  // An empty field means the whole map must be empty, so an unexpected report on some other field
  // fails as well.
  if (field.empty()) {
    EXPECT_EQ(got, Contradictions{});
    return;
  }
  // Exactly one entry: a second would mean the change broke more than the rule the row names. The
  // check is fatal because the lines below read the first entry.
  ASSERT_EQ(got.size(), 1u) << got.begin()->first << ": " << got.begin()->second;
  EXPECT_EQ(got.begin()->first, field);
  EXPECT_NE(got.begin()->second.find(message), std::string::npos) << got.begin()->second;
}

struct Case {
  const char* what;
  // Applied to a fresh NewPeer, so a row states only how it differs from a peer without
  // contradictions.
  std::function<void(WgPeer&)> change;
  std::string field;    // empty: nothing contradicts
  std::string message;  // a part of the message
};

// Addresses and networks are compared by value, not by spelling: Tablet is stored as FD00:0::5/128
// and still clashes with fd00::5. A disabled peer keeps its claim to its address, key and
// networks. Rows that borrow a public key clear the private key first, since a mismatched pair
// would be reported instead.
TEST(PeerContradictions, ATableOfContradictorySaves) {
  const Case cases[] = {
      {"as proposed", [](WgPeer&) {}, "", ""},
      {"a stored /32's address", [](WgPeer& p) { p.Address = "10.6.0.5"; }, "address",
       "10.6.0.5 is already used by peer Phone."},
      {"the server's address", [](WgPeer& p) { p.Address = "10.6.0.1/24"; }, "address",
       "10.6.0.1 is the server's own address."},
      {"a disabled peer's address", [](WgPeer& p) { p.Address = "10.6.0.7"; }, "address",
       "10.6.0.7 is already used by peer Office."},
      {"an IPv6 address written otherwise", [](WgPeer& p) { p.Address = "fd00::5"; }, "address",
       "fd00::5 is already used by peer Tablet."},
      {"a pair whose IPv6 half is taken", [](WgPeer& p) { p.Address = "10.6.0.9/32, FD00::5/128"; }, "address",
       "fd00::5 is already used by peer Tablet."},
      {"a pair free in both families", [](WgPeer& p) { p.Address = "10.6.0.9/32, fd00::9/128"; }, "", ""},
      {"both host prefixes routed", [](WgPeer& p) { p.AllowedIPs = "10.6.0.9/32, fd00::9/128"; }, "", ""},
      {"another peer's public key", [](WgPeer& p) { p.PrivateKey.clear(), p.PublicKey = kPhone.PublicKey; },
       "publickey", "This public key is already used by peer Phone"},
      {"an imported peer's public key", [](WgPeer& p) { p.PrivateKey.clear(), p.PublicKey = kOffice.PublicKey; },
       "publickey", "already used by peer Office"},
      {"the server's public key", [](WgPeer& p) { p.PrivateKey.clear(), p.PublicKey = kServer.PublicKey; },
       "publickey", "already used by the server"},
      {"a pair that does not belong together", [](WgPeer& p) { p.PublicKey = Keys().PublicKey; }, "publickey",
       "This public key does not belong to the private key"},
      {"a public key alone", [](WgPeer& p) { p.PrivateKey.clear(), p.PublicKey = Keys().PublicKey; }, "", ""},
      {"every IPv4 address", [](WgPeer& p) { p.AllowedIPs = "0.0.0.0/0"; }, "allowedips",
       "0.0.0.0/0 covers every IPv4 address: the board's own traffic"},
      {"every IPv6 address", [](WgPeer& p) { p.AllowedIPs = "10.6.0.9/32, ::/0"; }, "allowedips",
       "::/0 covers every IPv6 address"},
      {"the two halves", [](WgPeer& p) { p.AllowedIPs = "0.0.0.0/1, 128.0.0.0/1"; }, "allowedips",
       "0.0.0.0/1, 128.0.0.0/1 cover every IPv4 address"},
      {"the half another peer lacks", [](WgPeer& p) { p.AllowedIPs = "0.0.0.0/2, 64.0.0.0/2"; }, "allowedips",
       "0.0.0.0/2, 64.0.0.0/2, with the networks of the other peers, cover every IPv4 address"},
      {"the gateway", [](WgPeer& p) { p.AllowedIPs = "10.0.0.1/32"; }, "allowedips",
       "10.0.0.1/32 covers the board's gateway 10.0.0.1 (eth0)"},
      {"the uplink's network", [](WgPeer& p) { p.AllowedIPs = "fd00::/16"; }, "allowedips",
       "fd00::/16 covers the board's own network fd00:1::/64 (eth0)"},
      {"a part of the uplink's network", [](WgPeer& p) { p.AllowedIPs = "10.0.0.128/25"; }, "", ""},
      {"another peer's prefix", [](WgPeer& p) { p.AllowedIPs = "10.6.0.5/32"; }, "allowedips",
       "10.6.0.5/32 is already routed to peer Phone"},
      {"a prefix covering another's", [](WgPeer& p) { p.AllowedIPs = "10.6.0.0/24"; }, "allowedips",
       "10.6.0.0/24 overlaps 10.6.0.5/32, routed to peer Phone"},
      {"a prefix inside a disabled peer's", [](WgPeer& p) { p.AllowedIPs = "192.168.50.128/25"; }, "allowedips",
       "overlaps 192.168.50.0/24, routed to peer Office"},
      {"an IPv6 prefix written otherwise", [](WgPeer& p) { p.AllowedIPs = "FD00:0:0::5/128"; }, "allowedips",
       "fd00::5/128 is already routed to peer Tablet"},
  };
  // Built once and const, so no row can influence the next.
  const Config c = Stored();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WgPeer p = NewPeer();
    k.change(p);
    ExpectOnly(net::PeerContradictions(c, p, Host()), k.field, k.message);
  }
}

// Contradictions a file already holds: the peer stays editable in all it
// does not change, and the stored ones are named for a warning.
TEST(PeerContradictions, WhatIsStoredAlreadyDoesNotLockTheEditorOut) {
  Config c = Stored();
  // Twin clashes on purpose: it has Phone's address, prefix and private key, and routes all of
  // IPv4 as well.
  WgPeer twin = Client("twin0000000000000000", "Twin", "10.6.0.5", "10.6.0.5/32, 0.0.0.0/0", kPhone);
  twin.PublicKey = Keys().PublicKey;  // and a pair that does not belong together
  c.WgPeers.push_back(twin);
  // A copy of the stored record, id included, so what the next lines leave alone counts as
  // unchanged.
  WgPeer edited = twin;
  edited.Name = "Twin 2";
  edited.Enabled = false;
  edited.AllowedIPs = "0.0.0.0/0,10.6.0.5/32, 10.6.0.60/32";  // the old ones kept, one added
  EXPECT_EQ(net::PeerContradictions(c, edited, Host()), Contradictions{});
  // What the save changes is checked all the same.
  edited.Address = "10.6.0.1";
  edited.AllowedIPs += ", 10.6.0.7/32";
  // The private key stays, so the key breaks two rules: it belongs to the server and does not fit
  // the private key. The expected message is the one about the pair.
  edited.PublicKey = kServer.PublicKey;
  // Compared as a whole map with full messages, so extra fields and changed wording fail here,
  // unlike in the tables.
  EXPECT_EQ(net::PeerContradictions(c, edited, Host()),
            (Contradictions{{"address", "10.6.0.1 is the server's own address."},
                            {"allowedips", "10.6.0.7/32 is already routed to peer Office: a network can go to "
                                           "one peer only."},
                            {"publickey", "This public key does not belong to the private key: clear it to derive "
                                          "it from the private key."}}));
  // The warnings: everything the stored record contradicts.
  Contradictions stored = net::StoredPeerContradictions(c, twin, Host());
  // Indexing a missing field adds an empty message, in which the search finds nothing, so a
  // missing warning shows up as a failed check.
  EXPECT_NE(stored["address"].find("already used by peer Phone"), std::string::npos) << stored["address"];
  EXPECT_NE(stored["publickey"].find("does not belong"), std::string::npos) << stored["publickey"];
  EXPECT_NE(stored["allowedips"].find("0.0.0.0/0 covers every IPv4 address"), std::string::npos)
      << stored["allowedips"];
  // Phone's own pair fits, and Twin shares only its private key, so there is no key warning. Its
  // address is left unchecked because Twin now has the same one.
  EXPECT_EQ(net::StoredPeerContradictions(c, c.WgPeers[0], Host()).count("publickey"), 0u);
}

TEST(ServerContradictions, ATableOfContradictorySaves) {
  struct ServerCase {
    const char* what;
    // Changes a copy of the stored configuration, which is then passed as the saved side beside
    // the untouched original.
    std::function<void(Config&)> change;
    std::string field, message;
  };
  const ServerCase cases[] = {
      {"unchanged", [](Config&) {}, "", ""},
      {"a peer's address", [](Config& c) { c.WgSelf.Address = "10.6.0.5/24"; }, "address",
       "10.6.0.5 is already used by peer Phone."},
      {"a peer's public key",
       [](Config& c) { c.WgSelf.PrivateKey.clear(), c.WgSelf.PublicKey = kOffice.PublicKey; }, "publickey",
       "This public key is already used by peer Office: the server needs a key of its own."},
      {"a pair that does not belong together", [](Config& c) { c.WgSelf.PublicKey = kPhone.PublicKey; },
       "publickey", "does not belong to the private key"},
      {"a new pair", [](Config& c) { c.WgSelf.PrivateKey = kNew.PrivateKey, c.WgSelf.PublicKey = kNew.PublicKey; },
       "", ""},
      {"a client network over the uplink", [](Config& c) { c.NetworkCIDR = "10.0.0.0/8"; }, "networkcidr",
       "10.0.0.0/8 overlaps the board's own network 10.0.0.0/24 (eth0)"},
      {"a client network inside loopback", [](Config& c) { c.NetworkCIDR = "127.6.0.0/24"; }, "networkcidr",
       "overlaps the board's own network 127.0.0.0/8 (lo)"},
      {"an IPv6 client network inside the board's", [](Config& c) { c.NetworkCIDR = "fd00:1::/112"; },
       "networkcidr", "overlaps the board's own network fd00:1::/64 (eth0)"},
      {"another client network", [](Config& c) { c.NetworkCIDR = "10.9.0.0/24"; }, "", ""},
      {"an IPv6 client network beside", [](Config& c) { c.NetworkCIDR6 = "fd77::/64"; }, "", ""},
      {"an IPv6 client network beside over the uplink's", [](Config& c) { c.NetworkCIDR6 = "fd00:1::/64"; },
       "networkcidr6", "fd00:1::/64 overlaps the board's own network fd00:1::/64 (eth0)"},
      {"a server pair whose IPv6 half a peer holds", [](Config& c) { c.WgSelf.Address = "10.6.0.1, fd00::5"; },
       "address", "fd00::5 is already used by peer Tablet."},
  };
  const Config stored = Stored();
  for (const ServerCase& k : cases) {
    SCOPED_TRACE(k.what);
    Config saved = stored;
    k.change(saved);
    ExpectOnly(net::ServerContradictions(stored, saved, Host()), k.field, k.message);
  }
}

// A client network stored over the board's own stays as it is: other
// fields still save, and the stored one is named for a warning.
TEST(ServerContradictions, AStoredClientNetworkOverTheBoardsIsOnlyWarned) {
  Config stored = Stored();
  stored.NetworkCIDR = "10.0.0.0/16";
  Config saved = stored;
  saved.WgSelf.Name = "renamed";
  saved.NetworkCIDR = "10.0.0.0/16";
  // Only the name differs between the two sides, so the overlap already stored does not hold up
  // the save.
  EXPECT_EQ(net::ServerContradictions(stored, saved, Host()), Contradictions{});
  EXPECT_EQ(net::StoredServerContradictions(stored, Host()).count("networkcidr"), 1u);
  // The unmodified record gives no server warnings, so the one counted above comes from the
  // changed network alone.
  EXPECT_EQ(net::StoredServerContradictions(Stored(), Host()), Contradictions{});
}

TEST(ClientNetworkContradiction, OverlapsWithTheBoardsOwnNetworks) {
  const std::pair<std::string, bool> cases[] = {
      {"10.6.0.0/24", false}, {"192.168.99.0/24", false}, {"fd00:2::/64", false}, {"10.0.0.128/25", true},
      {"10.0.0.0/8", true},   {"10.0.0.7/24", true},      {"::/1", true},         {"none", false},
  };
  for (const auto& [cidr, overlaps] : cases) {
    EXPECT_EQ(!net::ClientNetworkContradiction(cidr, Host()).empty(), overlaps) << cidr;
  }
  EXPECT_EQ(net::ClientNetworkContradiction("10.0.0.0/8", net::HostNetworks{}), "");
}

}  // namespace
