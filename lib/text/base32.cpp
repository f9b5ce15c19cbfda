/*
 * Turns bytes into base32 text and back by shifting them through a small bit buffer: 8 bits in and
 * 5 out when encoding, 5 in and 8 out when decoding. In both directions bits counts the low bits
 * of the buffer not yet written.
 */
#include "lib/text/base32.h"

#include <algorithm>
#include <cstdint>

namespace lib::text {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kHexLower[] = "0123456789abcdefghijklmnopqrstuv";

}  // namespace

std::string Base32(std::string_view bytes, Base32Alphabet alphabet) {
  const char* letters = alphabet == Base32Alphabet::Standard ? kStandard : kHexLower;
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Bits already written are shifted out at the top; at most 12 are pending, so 32 suffice.
    buffer = buffer << 8 | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(letters[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right: "f" (0x66) gives 12, "M", then 110 becomes
  // 11000, 24, "Y".
  if (bits > 0) out.push_back(letters[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    char up = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    const char* at = std::find(kStandard, kStandard + 32, up);
    if (at == kStandard + 32) return std::nullopt;
    buffer = buffer << 5 | static_cast<uint32_t>(at - kStandard);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  // Fewer than 8 remaining bits are dropped, whatever their value.
  return out;
}

}  // namespace lib::text
