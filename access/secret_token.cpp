/*
 * Makes random tokens and the hex hashes kept in their place. NewSecretToken hashes the encoded
 * text, not the raw bytes, so a presented token can be hashed just as it arrives.
 */
#include "access/secret_token.h"

#include <sodium.h>

#include "lib/text/base64.h"

namespace gate {

namespace {

constexpr size_t kTokenBytes = 32;

}  // namespace

std::string SecretHash(std::string_view text) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // sodium_bin2hex also writes a closing NUL: 65 bytes are reserved and the last is popped,
  // leaving 64 digits.
  std::string hex(2 * sizeof d + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), d, sizeof d);
  hex.pop_back();
  return hex;
}

SecretToken NewSecretToken() {
  unsigned char bytes[kTokenBytes];
  randombytes_buf(bytes, sizeof bytes);
  SecretToken t;
  t.token = lib::text::Base64(bytes, sizeof bytes, lib::text::Base64Alphabet::URLSafeNoPadding);
  sodium_memzero(bytes, sizeof bytes);
  t.hash = SecretHash(t.token);
  return t;
}

}  // namespace gate
