// Request-targets, queries and URL-encoded forms (through Boost.URL), and the
// clean form of a path that the router insists on.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message.h"

namespace lib::http {

struct Target {
  std::string path;      // decoded
  std::string rawQuery;  // encoded, without "?"
};

// Splits an origin-form ("/a/b?q") or absolute-form target; nullopt when it
// is neither or its path is badly encoded.
std::optional<Target> ParseTarget(std::string_view target);

// name=value pairs split at "&", "+" read as a blank, percent-escapes decoded.
// A pair with a bad escape is skipped; the others still count.
FormValues ParseQuery(std::string_view query);

// The first value of name in values, empty when absent.
std::string FirstValue(const FormValues& values, std::string_view name);

// Whether target is a path on this site ("/a?b"), not one that a browser
// would take to another host ("//host", "/\\host") or an absolute URL.
bool IsLocalPath(std::string_view target);

// The path without doubled slashes, "." or ".." segments, always starting with
// "/"; a trailing slash is kept. "" gives "/".
std::string CleanPath(std::string_view path);

// A decoded path with the characters a path may not hold percent-encoded,
// followed by "?" and rawQuery when that is not empty.
std::string PathWithQuery(std::string_view path, std::string_view rawQuery);

}  // namespace lib::http
