/*
 * Makes and checks bcrypt hashes through crypt_rn, which takes C strings, so a NUL is refused
 * before each call. CheckNewPassword is a separate step for choosing a password: HashPassword does
 * not call it and sets no length limit itself.
 */
#include "access/password.h"

#include <crypt.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace gate {

namespace {

constexpr unsigned long kCost = 10;

}  // namespace

lib::Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    return lib::Fail("bcrypt: the password holds a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Passing no random bytes makes libxcrypt draw the salt from the system's random source.
  if (crypt_gensalt_rn("$2a$", kCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return lib::Fail(std::string("bcrypt: no salt: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();  // 32 KiB: too big for a connection's stack
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof *data);
  sodium_memzero(pw.data(), pw.size());
  if (out == nullptr || out[0] == '*') {
    return lib::Fail(std::string("bcrypt: hashing failed: ") + std::strerror(errno));
  }
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!hash.starts_with("$2") || hash.find('\0') != std::string_view::npos ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), setting(hash);
  // The stored hash serves as the setting: its prefix, cost and salt are read from it, so a hash
  // made with another cost still verifies.
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
  sodium_memzero(pw.data(), pw.size());
  // Equal lengths are established first because the comparison reads hash.size() bytes from out.
  if (out == nullptr || out[0] == '*' || std::strlen(out) != hash.size()) return false;
  return sodium_memcmp(out, hash.data(), hash.size()) == 0;
}

lib::Result<void> CheckNewPassword(std::string_view password) {
  if (password.empty()) return lib::Fail("Please choose a password.");
  if (password.find('\0') != std::string_view::npos) return lib::Fail("The password cannot hold a NUL character.");
  // This counts bytes, not characters: 40 two-byte characters make 80 and are refused.
  if (password.size() > 72) {
    return lib::Fail("The password is longer than 72 bytes; only the first 72 would count. Choose a shorter one.");
  }
  return {};
}

}  // namespace gate
