// Base32 text of bytes (RFC 4648, without padding): the standard alphabet in
// upper case, as otpauth:// secrets carry it, and the "extended hex" one in
// lower case, as the record identifiers are written; and back from the
// standard one.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lib::text {

enum class Base32Alphabet { Standard, HexLower };

std::string Base32(std::string_view bytes, Base32Alphabet alphabet = Base32Alphabet::Standard);
// The bytes of standard base32 text in either case; blanks and trailing '='
// are passed over, anything else outside the alphabet gives nullopt.
std::optional<std::string> Base32Decode(std::string_view text);

}  // namespace lib::text
