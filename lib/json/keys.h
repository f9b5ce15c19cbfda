// What a parsed JSON value no longer shows of its text: a key given twice in
// one object, of which a parser keeps only one.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lib::json {

// The first key that appears twice in one object of text (compared byte for
// byte); nullopt when there is none or the text does not parse. Invalid UTF-8
// is allowed, as in the documents we read.
std::optional<std::string> FirstDuplicateKey(std::string_view text);

}  // namespace lib::json
