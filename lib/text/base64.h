// Base64 text of bytes and back (libsodium's constant-time codec): the
// standard alphabet with padding, as WireGuard keys are written, and the
// URL-safe one without padding, as cookie values carry it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lib::text {

enum class Base64Alphabet { Standard, URLSafeNoPadding };

std::string Base64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
inline std::string Base64(const unsigned char* data, size_t size,
                          Base64Alphabet alphabet = Base64Alphabet::Standard) {
  return Base64(std::string_view(reinterpret_cast<const char*>(data), size), alphabet);
}

// The bytes of base64 text in the alphabet; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text,
                                        Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace lib::text
