#include "config/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <set>
#include <thread>

#include "internal/host/runner.h"
#include "lib/text/base64.h"

namespace {

// A character's position is its 5-bit value. The characters stand in ascending ASCII order, so
// identifiers compared as text sort the same way as their bytes.
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";

// The 12 bytes behind an identifier.
std::vector<unsigned char> DecodeID(const std::string& id) {
  // Twenty characters carry 100 bits; twelve bytes use 96, and the last four never fill a byte and
  // are dropped.
  std::vector<unsigned char> out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : id) {
    // Bits already given out stay in the buffer above the low ones and are cut off by the cast to
    // a byte. After two characters there are 10 bits: the byte is buffer >> 2 and 2 bits remain.
    buffer = buffer << 5 | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<unsigned char>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

TEST(Identifier, FormatAndCreationSecond) {
  uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  std::string id = config::NewID();
  uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of(kAlphabet), std::string::npos);
  // Nineteen characters hold 95 of the 96 bits, so the last one holds a single bit followed by
  // four zeros: 00000 is '0' and 10000, or 16, is 'g'.
  EXPECT_TRUE(id.back() == '0' || id.back() == 'g') << id;
  auto bytes = DecodeID(id);
  ASSERT_EQ(bytes.size(), 12u);
  // The first four bytes are the creation second, highest byte first. Taking the clock on both
  // sides lets the second change during the call.
  uint32_t second = bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  EXPECT_GE(second, before);
  EXPECT_LE(second, after);
}

TEST(Identifier, LaterSortsAfterAndThreadsNeverCollide) {
  std::string a = config::NewID(), b = config::NewID();
  auto ba = DecodeID(a), bb = DecodeID(b);
  // The last three bytes are the counter. The mask below makes 0 the expected successor of
  // 0xFFFFFF.
  uint32_t ca = ba[9] << 16 | ba[10] << 8 | ba[11], cb = bb[9] << 16 | bb[10] << 8 | bb[11];
  EXPECT_EQ(cb, (ca + 1) & 0xFFFFFF);
  if (cb != 0) {
    EXPECT_LT(a, b);  // unless the 24-bit counter wrapped
  }

  constexpr int kThreads = 8, kEach = 2000;
  // Sized before the threads start, so each one appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(config::NewID());
    });
  }
  for (auto& t : threads) t.join();
  // A set keeps one copy of equal identifiers, so a single collision leaves it short of 16000.
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(Keys, ClampedAndMatchWgPubkey) {
  for (int i = 0; i < 5; ++i) {
    auto keys = config::NewKeyPair();
    ASSERT_TRUE(keys.has_value());
    ASSERT_EQ(keys->PrivateKey.size(), 44u);
    EXPECT_EQ(keys->PrivateKey.back(), '=');
    EXPECT_NE(keys->PrivateKey[42], '=');
    auto raw = lib::text::Base64Decode(keys->PrivateKey);
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), 32u);
    EXPECT_EQ((*raw)[0] & 0x07, 0);
    EXPECT_EQ((*raw)[31] & 0xC0, 0x40);

    // wg pubkey reads the private key on standard input.
    std::string script = "printf '%s' '" + keys->PrivateKey + "' | wg pubkey";
    auto wg = host::RunArgvStdOut({"sh", "-c", script});
    ASSERT_TRUE(wg.ok()) << wg.error;
    EXPECT_EQ(wg.output, keys->PublicKey + "\n");
    EXPECT_EQ(config::PublicKeyOf(keys->PrivateKey).value(), keys->PublicKey);
  }
  EXPECT_FALSE(config::PublicKeyOf("not base64!").has_value());
  EXPECT_FALSE(config::PublicKeyOf("AAAA").has_value());
}

TEST(Records, DefaultsOfEachKind) {
  auto self = config::NewWgSelf();
  auto peer = config::NewWgPeer();
  ASSERT_TRUE(self && peer);
  EXPECT_EQ(self->ListenPort, "51820");
  EXPECT_EQ(self->PersistentKeepalive, "0");
  EXPECT_EQ(peer->ListenPort, "51820");
  EXPECT_EQ(peer->PersistentKeepalive, "");
  for (const config::WgPeer* p : {&*self, &*peer}) {
    EXPECT_TRUE(p->Enabled);
    EXPECT_EQ(p->WgInterface, "wg0");
    EXPECT_EQ(p->ID.size(), 20u);
    EXPECT_EQ(config::PublicKeyOf(p->PrivateKey).value(), p->PublicKey);
    EXPECT_EQ(p->PresharedKey, "");
    EXPECT_EQ(p->Address, "");
  }
  EXPECT_NE(self->PrivateKey, peer->PrivateKey);
}

// The identifiers' counter starts from random bytes; without them the
// process goes on with identifiers still distinct (it used to exit).
TEST(Records, IdentifiersNeedNoRandomSource) {
  config::SetRandomSource([](unsigned char*, size_t) { return false; });
  std::string a = config::NewID(), b = config::NewID();
  config::SetRandomSource(nullptr);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
}

TEST(Records, AFailingRandomSourceYieldsNoKey) {
  config::SetRandomSource([](unsigned char*, size_t) { return false; });
  auto self = config::NewWgSelf();
  auto peer = config::NewWgPeer();
  config::Config empty;
  auto fromList = empty.GetPeer("");
  // Put back before any check, since the last expectation needs working random bytes.
  config::SetRandomSource(nullptr);
  EXPECT_FALSE(self.has_value());
  EXPECT_FALSE(peer.has_value());
  EXPECT_FALSE(fromList.has_value());
  EXPECT_TRUE(config::NewWgPeer().has_value());
}

// A unique local network: fd, 40 random bits and subnet 0, as canonical
// text (no leading zeros, zero words at the end as "::"); none without
// random bytes.
TEST(Records, AUniqueLocalNetworkOfRandomBits) {
  struct Case {
    std::array<unsigned char, 5> bytes;
    const char* want;
  };
  static std::array<unsigned char, 5> given;
  const Case cases[] = {
      {{0x12, 0x34, 0x56, 0x78, 0x9a}, "fd12:3456:789a::/64"},
      {{0x00, 0x00, 0x05, 0x00, 0x07}, "fd00:5:7::/64"},
      {{0xab, 0x01, 0x02, 0x00, 0x00}, "fdab:102::/64"},
      {{0x01, 0x00, 0x00, 0x00, 0x00}, "fd01::/64"},
      {{0xff, 0x00, 0x00, 0x00, 0x01}, "fdff:0:1::/64"},
  };
  for (const Case& c : cases) {
    given = c.bytes;
    config::SetRandomSource([](unsigned char* out, size_t n) {
      std::copy_n(given.begin(), std::min(n, given.size()), out);
      return n == given.size();
    });
    auto made = config::NewUniqueLocalNetwork();
    config::SetRandomSource(nullptr);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, c.want);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(config::NewUniqueLocalNetwork().value());
  EXPECT_GT(seen.size(), 15u);
  for (const std::string& n : seen) EXPECT_TRUE(n.starts_with("fd") && n.ends_with("::/64")) << n;
  config::SetRandomSource([](unsigned char*, size_t) { return false; });
  EXPECT_FALSE(config::NewUniqueLocalNetwork().has_value());
  config::SetRandomSource(nullptr);
}

}  // namespace
