// Serves a built-in file tree at the root path: files with a content type from
// their extension and single byte ranges, a folder without its trailing slash
// redirected to it, a folder with it listed, anything else "404 page not found".
// Files with a build-time digest carry it as a strong validator (304 when the
// browser already holds them) and a cache lifetime: for good under the tree's
// version ("?v=<ContentVersion>"), briefly and then revalidated otherwise.
// Files with a build-time gzip copy send it, whole, to clients whose
// Accept-Encoding takes it (with Vary: Accept-Encoding); ranges and other
// clients get the plain bytes. Nothing is compressed while serving.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/embed/embed.h"
#include "lib/http/message.h"

namespace lib::http {

Handler FileServer(lib::embed::Tree tree);

// The version of a tree's content: changes whenever a file's digest does;
// empty when no file has one. Pages put it in their asset links.
std::string ContentVersion(const lib::embed::Tree& tree);

// The content type for a file name's extension; empty when unknown.
std::string_view ContentTypeByExtension(std::string_view name);

// The one byte range [first, last] that a Range header asks of size bytes:
// nullopt when the header is absent, malformed or asks for several ranges
// (the whole file is sent); {1, 0} when no asked range overlaps the file.
std::optional<std::pair<size_t, size_t>> ParseRange(std::string_view header, size_t size);

}  // namespace lib::http
