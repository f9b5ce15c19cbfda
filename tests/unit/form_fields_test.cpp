// One-line form fields, the key fields of the server and peer forms, and the
// checks of what the tunnel can use.
#include "handlers/form_fields.h"

#include <gtest/gtest.h>

#include "config/identity.h"
#include "tests/support/form_post.h"

namespace {

using testing_support::FormPost;

// Control characters are deleted, not turned into spaces, so "a%09b" gives "ab", and trimming
// comes after that. "a+%01+" shows the order: it decodes to a, space, U+0001, space; with the
// control character gone two spaces are left at the end, and both are trimmed.
TEST(OneLineField, ControlCharactersRemovedThenTrimmed) {
  struct Case {
    // The value as a form body carries it: a plus stands for a space and %XX for one byte, so
    // UTF-8 letters take several escapes.
    std::string encoded;
    std::string stored;
  };
  // The first case keeps a value on one line: without its CR and LF, the PostUp text stays glued
  // to the x before it and cannot start a line of its own.
  const Case cases[] = {
      {"x%0D%0APostUp+%3D+touch+%2Ftmp%2Fowned", "xPostUp = touch /tmp/owned"},
      {"%0Aname%0A", "name"},
      {"a%09b%0Bc%0Cd%1Fe%7Ff%00g", "abcdefg"},
      {"++Bob%27s+iPhone+", "Bob's iPhone"},
      {"%C3%84%C3%96+%E2%80%A8", "\xC3\x84\xC3\x96"},  // UTF-8 kept, U+2028 trimmed as space
      {"a+%01+", "a"},
      {"", ""},
  };
  for (const Case& c : cases) {
    lib::http::Request r = FormPost("name=" + c.encoded);
    EXPECT_EQ(handlers::OneLineField(r, "name"), c.stored) << c.encoded;
  }
}

// The name is given only in the query, and the body holds another field, so anything but an empty
// result would mean the query had been read.
TEST(OneLineField, ReadsTheBodyOnly) {
  lib::http::Request r = FormPost("other=1");
  r.rawQuery = "name=fromquery";
  EXPECT_EQ(handlers::OneLineField(r, "name"), "");
}

// An IPv6 literal typed as an endpoint writes it is stored bare; anything
// else is left for the field check.
TEST(PublicNameField, TheBracketsOfAnIPv6LiteralDropped) {
  // Brackets are dropped only when they enclose an IPv6 literal and are the first and last
  // characters once outer spaces are trimmed. An IPv4 address, a host name, an empty pair or a
  // port after the bracket leaves the text unchanged, brackets included.
  const std::pair<const char*, const char*> cases[] = {
      {"%5B2001%3Adb8%3A%3A1%5D", "2001:db8::1"},  {"+%5Bfd00%3A%3A1%5D+", "fd00::1"},
      {"2001%3Adb8%3A%3A1", "2001:db8::1"},        {"%5B10.0.0.1%5D", "[10.0.0.1]"},
      {"%5Bvpn.example.org%5D", "[vpn.example.org]"}, {"%5B2001%3Adb8%3A%3A1%5D%3A51820", "[2001:db8::1]:51820"},
      {"%5B%5D", "[]"},
  };
  for (const auto& [posted, stored] : cases) {
    EXPECT_EQ(handlers::PublicNameField(FormPost(std::string("fqdn=") + posted), "fqdn"), stored) << posted;
  }
}

// A key has one accepted spelling: 44 characters, the last of them "=", that decode to 32 bytes
// and encode back to the same text. Private and public keys look alike here, so both pass.
TEST(IsWgKey, OnlyCanonicalBase64OfThirtyTwoBytes) {
  auto pair = config::NewKeyPair();
  ASSERT_TRUE(pair);
  std::string key = pair->PublicKey;
  // 43 base64 characters carry 258 bits and a key needs 256, so the last two bits of the 43rd
  // character must be zero. "A" is 0 and passes; "B" is 1 and sets one of them, though a lenient
  // decoder would still give 32 bytes.
  std::string noncanonical = std::string(42, 'A') + "B=";  // padding bits set
  // Length alone does not decide: 44 times "A" has the right length but decodes to 33 bytes, and
  // 43 asterisks with "=" have the right shape but are not base64.
  const std::pair<std::string, bool> cases[] = {
      {key, true},
      {pair->PrivateKey, true},
      {std::string(43, 'A') + "=", true},
      {noncanonical, false},
      {key.substr(0, 43), false},
      {key + "=", false},
      {std::string(44, 'A'), false},
      {std::string(40, 'A') + "AAA=", true},
      {std::string(43, '*') + "=", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", false},
      {"", false},
      {"not a key", false},
      {std::string(60, 'A') + "==", false},  // 45 bytes
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(handlers::IsWgKey(text), want) << text;
}

// Covers the four ways the two fields can be filled in: neither, private only, both, public only.
// The public key is computed only when its field is empty and there is a private key to compute it
// from.
TEST(FormKeys, TableOfTypedKeys) {
  auto a = config::NewKeyPair();
  auto b = config::NewKeyPair();
  // Stops the test here if either pair could not be made, since both are dereferenced below.
  ASSERT_TRUE(a && b);
  // Both empty: a new pair whose public key belongs to its private key.
  auto fresh = handlers::FormKeys("", "");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(handlers::IsWgKey(fresh->PrivateKey));
  // Deriving the public key again from the new private key shows that the two belong together,
  // which checking each one's format would not.
  EXPECT_EQ(config::PublicKeyOf(fresh->PrivateKey).value(), fresh->PublicKey);
  // Only the private key: its public key derived.
  auto derived = handlers::FormKeys(a->PrivateKey, "");
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->PrivateKey, a->PrivateKey);
  EXPECT_EQ(derived->PublicKey, a->PublicKey);
  // A pair typed in full is kept as typed, even when the two do not belong together.
  auto mixed = handlers::FormKeys(a->PrivateKey, b->PublicKey);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->PrivateKey, a->PrivateKey);
  EXPECT_EQ(mixed->PublicKey, b->PublicKey);
  // A public key alone (the device keeps its own private key) is kept.
  auto publicOnly = handlers::FormKeys("", b->PublicKey);
  ASSERT_TRUE(publicOnly);
  // The empty private key is passed on as empty: a new one would not match the public key that was
  // typed.
  EXPECT_EQ(publicOnly->PrivateKey, "");
  EXPECT_EQ(publicOnly->PublicKey, b->PublicKey);
}

// Each field is checked by itself, so a good key in one does not excuse bad text in the other. The
// last two private keys are near-misses: one lacks its final "=", the other has one character too
// many.
TEST(FormKeys, RefusesTypedTextThatIsNoKey) {
  auto a = config::NewKeyPair();
  ASSERT_TRUE(a);
  const std::pair<std::string, std::string> cases[] = {
      {"garbage", ""},
      {"garbage", a->PublicKey},
      {a->PrivateKey, "garbage"},
      {"", "garbage"},
      {a->PrivateKey.substr(0, 43), ""},
      {a->PrivateKey + "x", a->PublicKey},
  };
  for (const auto& [priv, pub] : cases) {
    auto keys = handlers::FormKeys(priv, pub);
    ASSERT_FALSE(keys) << priv << " / " << pub;
    // Only the fixed part of the message is compared, so the words around it may change without
    // breaking this test.
    EXPECT_NE(keys.error().reason.find("is not a WireGuard key"), std::string::npos) << keys.error().reason;
  }
}

// What the tunnel can use, field by field: the accepted forms and the
// near-misses a person types.
TEST(FieldChecks, AcceptWhatTheTunnelCanUseAndNothingElse) {
  struct Case {
    // A rule answers with a message: empty when the value is accepted, otherwise the reason for
    // refusing it.
    handlers::FieldRule rule;
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {handlers::CheckPort, "51820", true},         {handlers::CheckPort, "1", true},
      {handlers::CheckPort, "65535", true},         {handlers::CheckPort, "0", false},
      {handlers::CheckPort, "65536", false},        {handlers::CheckPort, "051820", false},
      {handlers::CheckPort, "+1", false},           {handlers::CheckPort, "", false},
      {handlers::CheckAddress, "10.6.0.1", true},   {handlers::CheckAddress, "10.6.0.1/24", true},
      {handlers::CheckAddress, "fd00::1/64", true}, {handlers::CheckAddress, "10.6.0.256", false},
      {handlers::CheckAddress, "10.6.0.1/33", false}, {handlers::CheckAddress, "fe80::1%eth0", false},
      {handlers::CheckNetworks, "10.6.0.0/24, fd00::/64", true}, {handlers::CheckNetworks, "10.6.0.2", true},
      {handlers::CheckNetworks, "10.6.0.1/24", false},  {handlers::CheckNetworks, "10.6.0.0/24,", false},
      {handlers::CheckNetworks, "0.0.0.0/0", true},     {handlers::CheckNetworks, "vpn", false},
      {handlers::CheckDNSServers, "1.1.1.1, 2606:4700:4700::1111", true},
      {handlers::CheckDNSServers, "dns.google", false}, {handlers::CheckDNSServers, "1.1.1.1;", false},
      {handlers::CheckPublicName, "vpn.example.org", true}, {handlers::CheckPublicName, "203.0.113.7", true},
      {handlers::CheckPublicName, "2001:db8::7", true},    {handlers::CheckPublicName, "localhost", true},
      {handlers::CheckPublicName, "-vpn.example.org", false}, {handlers::CheckPublicName, "a..b", false},
      {handlers::CheckPublicName, "vpn.example.org:51820", false}, {handlers::CheckPublicName, "a b", false},
      {handlers::CheckClientNetwork, "10.6.0.0/24", true}, {handlers::CheckClientNetwork, "10.6.0.0/32", false},
      {handlers::CheckClientNetwork, "0.0.0.0/0", false},  {handlers::CheckClientNetwork, "10.6.0.0", false},
      // One address of each family, in either order.
      {handlers::CheckAddress, "10.6.0.7/32, fd00::7/128", true}, {handlers::CheckAddress, "fd00::7,10.6.0.7", true},
      {handlers::CheckAddress, "10.6.0.7, 10.6.0.8", false},      {handlers::CheckAddress, "fd00::7, fd00::8", false},
      {handlers::CheckAddress, "10.6.0.7, fd00::7, 10.6.0.9", false}, {handlers::CheckAddress, "10.6.0.7,", false},
      {handlers::CheckAddress, "10.6.0.7, fd00::zz", false},
      {handlers::CheckNetworks, "fd00::/64, FD01::/64", true},    {handlers::CheckNetworks, "fd00::1/64", false},
      {handlers::CheckClientNetwork6, "fd12:3456:789a::/64", true}, {handlers::CheckClientNetwork6, "fd00::/126", true},
      {handlers::CheckClientNetwork6, "10.6.0.0/24", false},      {handlers::CheckClientNetwork6, "fd00::", false},
      {handlers::CheckClientNetwork6, "::/0", false},             {handlers::CheckClientNetwork6, "fd00::/128", false},
      {handlers::CheckClientNetwork6, "fd00::/127", false},
  };
  for (const Case& c : cases) {
    // The rule's own message is printed on a mismatch, so a value refused by mistake also shows
    // why it was refused.
    EXPECT_EQ(c.rule(c.value).empty(), c.ok) << c.value << ": " << c.rule(c.value);
  }
}

// The two client networks together: IPv6 beside IPv4, with a pair for
// every IPv4 address.
TEST(FieldChecks, TheIPv6NetworkHoldsEveryPair) {
  EXPECT_EQ(handlers::CheckNetworkPair("10.6.0.0/24", "fd00::/64"), "");
  // The smallest IPv6 network that still fits: a /16 leaves 32 - 16 = 16 bits for addresses, and a
  // /112 leaves 128 - 112 = 16 as well.
  EXPECT_EQ(handlers::CheckNetworkPair("10.6.0.0/16", "fd00::/112"), "");
  // A /120 leaves only 8 bits, 256 addresses for the 65536 of the IPv4 /16.
  EXPECT_NE(handlers::CheckNetworkPair("10.6.0.0/16", "fd00::/120").find("smaller than the IPv4 one"),
            std::string::npos);
  // The order of the arguments matters: the first must be the IPv4 network, and a valid IPv6 one
  // in its place is refused.
  EXPECT_NE(handlers::CheckNetworkPair("fd01::/64", "fd00::/64").find("not IPv4"), std::string::npos);
}

}  // namespace
