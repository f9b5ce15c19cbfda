// Indented JSON text of a value, for templates that want to show raw data.
#pragma once
#include <boost/json/value.hpp>

#include <expected>
#include <string>

namespace utils {

// Two spaces per level, each member on its own line; fails for values JSON
// cannot hold (NaN, infinities) with the encoder's error.
std::expected<std::string, std::string> Pprintf(const boost::json::value& v);

}  // namespace utils
