// Content codings: which coding a client's Accept-Encoding takes (gzip,
// brotli), and the compression of generated pages for such clients. Built-in files carry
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

// The coding to send a built-in file in, of the copies it has: "br" or "gzip"
// for the one the Accept-Encoding list weighs highest (named, or matched by
// "*", with a weight above zero; brotli on a tie), "" for the plain bytes.
std::string_view ChooseCoding(std::string_view acceptEncoding, bool haveBrotli, bool haveGzip);

// Runs next; an HTML answer of at least minSize bytes (not already encoded,
// not a range) goes out gzip-compressed to a client that takes it. Every
// HTML answer says Vary: Accept-Encoding.
Handler GzipPages(Handler next, size_t minSize = 1024);

}  // namespace lib::http
