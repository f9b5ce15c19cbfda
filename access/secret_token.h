// Secrets handed out once and kept only as their hash: 32 bytes from the
// system's random source as URL-safe base64 without padding (43 characters),
// and the hex SHA-256 that is stored in their place. Such a token (or any
// code as random, a recovery code) is long and random, so one plain hash is
// enough to keep it.
#pragma once
#include <string>
#include <string_view>

namespace gate {

inline constexpr size_t kSecretTokenLength = 43;

struct SecretToken {
  std::string token;  // shown once, never kept
  std::string hash;   // what is kept: the SHA-256 of the token, hex
};

// A new token and its hash.
SecretToken NewSecretToken();
// The hex SHA-256 of a text.
std::string SecretHash(std::string_view text);

}  // namespace gate
