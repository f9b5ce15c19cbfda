// JSON text for Boost.JSON values, laid out and escaped the way browsers and
// hand-editors of our files expect: members in their stored order, an optional
// indent per level, '<' '>' '&' U+2028 U+2029 escaped as \u003c \u003e \u0026
// \u2028 \u2029, and each byte of invalid UTF-8 written as \ufffd.
#pragma once
#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace lib::json {

struct WriteOptions {
  std::string indent;  // empty: compact, one line
  bool escapeHTML = true;
};

// Fails only for numbers JSON cannot hold (NaN, infinities).
lib::Result<std::string> Write(const boost::json::value& v, const WriteOptions& options = {});

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s, bool escapeHTML = true);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace lib::json
