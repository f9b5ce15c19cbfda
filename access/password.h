// The administrator's password: bcrypt hashes ("$2a$", cost 10) made and
// checked with libxcrypt. Only the first 72 bytes of a password count.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace utils {

// A new "$2a$10$..." hash with a fresh random salt. Fails when the system
// cannot make one, and for a password holding a NUL byte (which the C library
// would silently cut there).
std::expected<std::string, std::string> HashPassword(std::string_view password);

// Why a new password cannot be used (empty, a NUL byte, longer than the 72
// bytes bcrypt reads), as a sentence for the setup page and the command line;
// empty when it can.
std::string CheckNewPassword(std::string_view password);

// Whether password matches hash; false for an empty or malformed hash.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace utils
