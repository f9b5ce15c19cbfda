/*
 * Answers requests out of an embedded file tree. FileServer computes the tree's version once and
 * shares it, with the tree, as constant state between copies of the handler, which passes requests
 * to Serve. Serve settles folders, missing names and trailing slashes first, then picks a coding,
 * because the validator that NotModified compares depends on it. What is left goes out as a
 * compressed copy or through WriteRange, which relies on ParseRange. Headers are set before the
 * status or body is written.
 */
#include "lib/http/static.h"

#include <fmt/format.h>
#include <sodium.h>

#include <charconv>
#include <memory>

#include "lib/http/encoding.h"
#include "lib/http/url.h"
#include "lib/text/text.h"

namespace lib::http {

namespace {

// How long a browser may keep a file. A URL that carries the tree's version
// ("?v=<version>") names these exact bytes for good; any other URL is kept a
// short while, then revalidated against the file's validator.
constexpr std::string_view kVersionedLifetime = "public, max-age=31536000, immutable";
constexpr std::string_view kShortLifetime = "max-age=300, must-revalidate";
// Leading hex digits of a file's digest kept in its validator and in the version.
constexpr size_t kTagDigits = 20;

// Accepts decimal digits and nothing else: a sign, a space, trailing text or a value too large for
// size_t gives nullopt, so ParseRange treats such a header as malformed.
std::optional<size_t> Number(std::string_view s) {
  size_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether an If-None-Match list names etag: "*" or one of its tags, weak or strong.
bool NoneMatch(std::string_view list, std::string_view etag) {
  bool match = false;
  for (std::string_view tag : HeaderListElements(list)) {
    // Dropping the weak prefix makes the comparison weak: W/"abc" matches "abc".
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    match = match || tag == "*" || tag == etag;
  }
  return match;
}

void ListFolder(ResponseWriter& w, const lib::embed::Tree& tree, std::string_view dir) {
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : tree.ReadDir(dir)) {
    // The links are relative, so they resolve inside this folder only when the page's URL ends in
    // a slash, which Serve's redirect ensures. The slash added to a subfolder's name spares the
    // client that redirect.
    std::string name = e.isDir ? e.name + "/" : e.name;
    page += fmt::format("<a href=\"{}\">{}</a>\n", HtmlEscape(PathWithQuery(name, {})),
                        HtmlEscape(name));
  }
  page += "</pre>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(page);
}

void WriteRange(ResponseWriter& w, const Request& r, std::string_view data) {
  w.header().Set("Accept-Ranges", "bytes");
  auto range = ParseRange(r.header.Get("Range"), data.size());
  if (!range) return w.WriteStatic(data);
  auto [first, last] = *range;
  // ParseRange's {1, 0} lands here; a satisfiable range has first <= last.
  if (first > last) {
    w.header().Set("Content-Range", fmt::format("bytes */{}", data.size()));
    return Error(w, "invalid range: failed to overlap", 416);
  }
  w.header().Set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, data.size()));
  w.WriteHeader(206);
  // Both ends are inclusive, hence the + 1: bytes 0-0 is one byte.
  w.WriteStatic(data.substr(first, last - first + 1));
}

// Sets the validator and lifetime of a file with a digest, each form of it
// with its own validator; true when the request's If-None-Match already names
// the form it gets (answered 304).
bool NotModified(ResponseWriter& w, const Request& r, const lib::embed::File& f, bool versioned,
                 std::string_view coding) {
  // Without a digest the file gets neither ETag nor Cache-Control, and even "If-None-Match: *"
  // does not yield a 304.
  if (f.digest.empty()) return false;
  std::string etag = coding.empty()
                         ? fmt::format("\"{}\"", f.digest.substr(0, kTagDigits))
                         : fmt::format("\"{}-{}\"", f.digest.substr(0, kTagDigits), coding);
  w.header().Set("ETag", etag);
  w.header().Set("Cache-Control", versioned ? kVersionedLifetime : kShortLifetime);
  // Checked after the headers are set, so that a 304 carries the validator and lifetime too.
  if ((r.method != "GET" && r.method != "HEAD") || !NoneMatch(r.header.Get("If-None-Match"), etag))
    return false;
  w.WriteHeader(304);
  return true;
}

struct Served {
  lib::embed::Tree tree;
  std::string version;
};

void Serve(const Served& s, ResponseWriter& w, Request& r) {
  std::string path = CleanPath(r.path);
  // Drops the leading slash to get a tree name. rel points into path, which must outlive it.
  std::string_view rel = std::string_view(path).substr(1);
  bool slash = r.path.ends_with('/');
  if (s.tree.IsDir(rel)) {
    if (!slash) return Redirect(w, r, PathWithQuery(r.path + "/", r.rawQuery), 301);
    return ListFolder(w, s.tree, rel);
  }
  const lib::embed::File* f = s.tree.Find(rel);
  if (!f) return NotFound(w, r);
  if (slash) {
    return Redirect(w, r, PathWithQuery(r.path.substr(0, r.path.size() - 1), r.rawQuery), 301);
  }
  // The whole query must equal the version's, so "v=<version>&x=1" gets the short lifetime. The
  // empty check keeps a bare "v=" from matching a tree without a version.
  bool versioned = !s.version.empty() && r.rawQuery == "v=" + s.version;
  // The compressed copies, made at build time, go whole to clients that take
  // them; ranges are always of the plain bytes.
  bool haveGzip = !f->gzip.empty() && f->gzip.size() < f->data.size();
  bool haveBrotli = !f->brotli.empty() && f->brotli.size() < f->data.size();
  std::string_view coding;
  // Any Range header, even one ParseRange will reject, leaves coding empty and so leads to the
  // plain bytes.
  if (r.header.Get("Range").empty())
    coding = ChooseCoding(r.header.Get("Accept-Encoding"), haveBrotli, haveGzip);
  // Set even when the plain bytes are sent, since a cache must not reuse them for every
  // Accept-Encoding, and before NotModified so that a 304 has it as well.
  if (haveGzip || haveBrotli) w.header().Set("Vary", "Accept-Encoding");
  if (NotModified(w, r, *f, versioned, coding)) return;
  std::string_view type = ContentTypeByExtension(BaseName(rel));
  // Sniffing looks at the plain bytes even when a compressed copy is sent, as the type describes
  // the decoded content.
  w.header().Set("Content-Type", type.empty() ? SniffContentType(f->data) : type);
  if (coding.empty()) return WriteRange(w, r, f->data);
  w.header().Set("Content-Encoding", coding);
  w.WriteStatic(coding == "br" ? f->brotli : f->gzip);
}

}  // namespace

Handler FileServer(lib::embed::Tree tree) {
  auto served = std::make_shared<const Served>(Served{tree, ContentVersion(tree)});
  return [served](ResponseWriter& w, Request& r) { Serve(*served, w, r); };
}

// Hashes name, NUL and digest of the files in the order Files() gives them, so a rename or a new
// order also changes the version. Files without a digest are skipped.
std::string ContentVersion(const lib::embed::Tree& tree) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MIN);
  bool any = false;
  for (const auto& f : tree.Files()) {
    if (f.digest.empty()) continue;
    any = true;
    // The explicit length matters: built from "\0" alone, the view would be empty and nothing
    // would separate name from digest.
    for (std::string_view part : {f.name, std::string_view("\0", 1), f.digest}) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(part.data()),
                                part.size());
    }
  }
  if (!any) return {};
  unsigned char sum[crypto_generichash_BYTES_MIN];
  crypto_generichash_final(&state, sum, sizeof sum);
  char hex[kTagDigits + 1];
  // Ten of the sum's 16 bytes become 20 hex digits, and the buffer's extra char holds the
  // terminating NUL.
  sodium_bin2hex(hex, sizeof hex, sum, kTagDigits / 2);
  return hex;
}

std::string_view ContentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The last dot counts and case matters: "app.min.js" gives ".js", while "A.CSS" is unknown and
  // gets sniffed by Serve.
  std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

std::optional<std::pair<size_t, size_t>> ParseRange(std::string_view header, size_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view range = header.substr(6);
  if (range.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
  if (a.empty()) {  // the last b bytes
    auto n = Number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::pair<size_t, size_t>{1, 0};
    // A suffix longer than the file means all of it: of 1000 bytes, "-200" gives {800, 999} and
    // "-5000" gives {0, 999}.
    size_t count = std::min(*n, size);
    return std::pair<size_t, size_t>{size - count, size - 1};
  }
  auto first = Number(a);
  // An open end borrows first so that the order check passes; the real end is filled in below.
  auto last = b.empty() ? first : Number(b);
  if (!first || !last || *last < *first) return std::nullopt;
  // Must come before size - 1 is used, which would wrap around for an empty file. Of 1000 bytes,
  // "1000-" stops here, while "900-5000" is cut to {900, 999}.
  if (*first >= size) return std::pair<size_t, size_t>{1, 0};
  if (b.empty()) return std::pair<size_t, size_t>{*first, size - 1};
  return std::pair<size_t, size_t>{*first, std::min(*last, size - 1)};
}

}  // namespace lib::http
