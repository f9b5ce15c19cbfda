// Content codings: whether a client's Accept-Encoding takes gzip, and the
// compression of generated pages for such clients. Built-in files carry
// their compressed copy from the build; a page exists only once rendered, so
// it is compressed as it leaves, when that is worth it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message.h"

namespace lib::http {

// Whether an Accept-Encoding list takes gzip: named, or matched by "*", with
// a weight above zero.
bool TakesGzip(std::string_view acceptEncoding);

// data in the gzip format; nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view data);

// Runs next; an HTML answer of at least minSize bytes (not already encoded,
// not a range) goes out gzip-compressed to a client that takes it. Every
// HTML answer says Vary: Accept-Encoding.
Handler GzipPages(Handler next, size_t minSize = 1024);

}  // namespace lib::http
