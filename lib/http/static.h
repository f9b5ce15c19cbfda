// Serves a built-in file tree at the root path: files with a content type from
// their extension and single byte ranges, a folder without its trailing slash
// redirected to it, a folder with it listed, anything else "404 page not found".
#pragma once
#include <optional>
#include <string_view>
#include <utility>

#include "lib/embed/embed.h"
#include "lib/http/message.h"

namespace lib::http {

Handler FileServer(lib::embed::Tree tree);

// The content type for a file name's extension; empty when unknown.
std::string_view ContentTypeByExtension(std::string_view name);

// The one byte range [first, last] that a Range header asks of size bytes:
// nullopt when the header is absent, malformed or asks for several ranges
// (the whole file is sent); {1, 0} when no asked range overlaps the file.
std::optional<std::pair<size_t, size_t>> ParseRange(std::string_view header, size_t size);

}  // namespace lib::http
