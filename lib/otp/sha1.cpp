/*
 * Hashes byte strings with SHA-1 and builds HMAC-SHA-1 from two such hashes. Whole 64-byte blocks
 * are folded directly from the input into five running words, a padded tail follows the same way,
 * and the words are then written out big-endian. No state outlives a call.
 */
#include "lib/otp/sha1.h"

#include <cstring>
#include <string>

namespace lib::otp {

namespace {

constexpr size_t kBlock = 64;

// n must lie between 1 and 31: at 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One 64-byte block folded into h.
void Compress(std::array<uint32_t, 5>& h, const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d), k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d, k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d, k = 0xCA62C1D6;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    // The order matters: each word is passed on before it is overwritten, and t already holds the
    // sum of the old values.
    e = d, d = c, c = Rotl(b, 30), b = a, a = t;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

}  // namespace

Sha1Digest Sha1(std::string_view data) {
  std::array<uint32_t, 5> h{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t whole = data.size() / kBlock * kBlock;
  for (size_t at = 0; at < whole; at += kBlock) Compress(h, p + at);
  // The tail, the 0x80 marker and the length in bits, in one or two blocks.
  uint8_t tail[2 * kBlock] = {};
  size_t rest = data.size() - whole;
  if (rest > 0) std::memcpy(tail, p + whole, rest);
  tail[rest] = 0x80;
  // Marker and length take 9 bytes: a rest of 55 still fills one block exactly, while 56 needs a
  // second.
  size_t blocks = rest + 9 > kBlock ? 2 : 1;
  uint64_t bits = uint64_t{data.size()} * 8;
  for (int i = 0; i < 8; ++i) tail[blocks * kBlock - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t b = 0; b < blocks; ++b) Compress(h, tail + b * kBlock);
  Sha1Digest out;
  for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

Sha1Digest HmacSha1(std::string_view key, std::string_view message) {
  std::string k(kBlock, '\0');
  // Either way k ends up 64 bytes long, its own zeros filling whatever the key or its 20-byte
  // digest leaves.
  if (key.size() > kBlock) {
    Sha1Digest d = Sha1(key);
    std::memcpy(k.data(), d.data(), d.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Sha1Digest in = Sha1(inner.append(message));
  return Sha1(outer.append(reinterpret_cast<const char*>(in.data()), in.size()));
}

}  // namespace lib::otp
