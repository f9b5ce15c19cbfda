#include "lib/http/encoding.h"

#include <zlib.h>

#include "lib/text/text.h"

namespace lib::http {
namespace {

// Whether the parameters of an Accept-Encoding element give it weight zero
// ("q=0", "q=0.000"): the client refuses that coding.
bool Refused(std::string_view params) {
  params = TrimBlanks(params);
  if (!params.starts_with("q=") && !params.starts_with("Q=")) return false;
  std::string_view q = TrimBlanks(params.substr(2));
  return q.starts_with('0') && q.find_first_not_of(".0") == std::string_view::npos;
}

// A page's deflate state: an 8 KiB window is all a page of a few kilobytes
// uses, and keeps each compression's memory near 64 KiB.
constexpr int kWindowBits = 13;
constexpr int kMemLevel = 6;
constexpr int kGzipWrapper = 16;

bool IsHTML(std::string_view contentType) {
  return lib::text::LowerASCII(std::string(contentType)).starts_with("text/html");
}

// Whether a Vary field already names Accept-Encoding.
bool VariesByEncoding(const Header& h) {
  for (std::string_view field : h.Values("Vary")) {
    for (std::string_view name : HeaderListElements(field)) {
      if (lib::text::EqualFoldASCII(name, "Accept-Encoding")) return true;
    }
  }
  return false;
}

}  // namespace

bool TakesGzip(std::string_view acceptEncoding) {
  std::optional<bool> named, any;
  for (std::string_view element : HeaderListElements(acceptEncoding)) {
    size_t semi = element.find(';');
    std::string coding = lib::text::LowerASCII(std::string(TrimBlanks(element.substr(0, semi))));
    bool taken = semi == std::string_view::npos || !Refused(element.substr(semi + 1));
    if (coding == "gzip" || coding == "x-gzip") named = taken;
    if (coding == "*") any = taken;
  }
  return named.value_or(any.value_or(false));
}

std::optional<std::string> Gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits + kGzipWrapper, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

Handler GzipPages(Handler next, size_t minSize) {
  return [next = std::move(next), minSize](ResponseWriter& w, Request& r) {
    next(w, r);
    const Header& h = w.sentHeader();
    if (!IsHTML(h.Get("Content-Type"))) return;
    if (!VariesByEncoding(h)) w.AddSentHeader("Vary", "Accept-Encoding");
    if (w.body().size() < minSize || w.bodyIsStatic() || !h.Get("Content-Encoding").empty() ||
        w.status() == 206 || !TakesGzip(r.header.Get("Accept-Encoding"))) {
      return;
    }
    auto packed = Gzip(w.body());
    if (!packed || packed->size() >= w.body().size()) return;
    w.ReplaceBody("gzip", std::move(*packed));
  };
}

}  // namespace lib::http
