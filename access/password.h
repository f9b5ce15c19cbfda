// The administrator's password: bcrypt hashes ("$2a$", cost 10) made and
// checked with libxcrypt. Only the first 72 bytes of a password count.
#pragma once
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace gate {

// A new "$2a$10$..." hash with a fresh random salt. Fails when the system
// cannot make one, and for a password holding a NUL byte (which the C library
// would silently cut there).
lib::Result<std::string> HashPassword(std::string_view password);

// Whether a new password can be used; fails when it is empty, holds a NUL
// byte or is longer than the 72 bytes bcrypt reads, the reason a sentence for
// the setup page and the command line.
lib::Result<void> CheckNewPassword(std::string_view password);

// Whether password matches hash; false for an empty or malformed hash.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace gate
