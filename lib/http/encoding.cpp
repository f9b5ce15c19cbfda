#include "lib/http/encoding.h"

#include <zlib.h>

#include "lib/text/gzip.h"
#include "lib/text/text.h"

namespace lib::http {
namespace {

// A coding's weight when its element gives none, in thousandths.
constexpr int kFull = 1000;

// The weight in thousandths that the parameters of an Accept-Encoding element
// give it: 1000 without a "q=", 0 for "q=0" or "q=0.000" (the client refuses
// that coding). A malformed weight counts as full, as a missing one does.
int Weight(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view param = lib::text::TrimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (!param.starts_with("q=") && !param.starts_with("Q=")) continue;
    std::string_view q = lib::text::TrimBlanks(param.substr(2));
    if (!q.starts_with('0')) return kFull;
    if (q.size() > 1 && (q[1] != '.' || q.size() > 5)) return kFull;
    int w = 0, scale = 100;
    for (char c : q.substr(std::min<size_t>(q.size(), 2))) {
      if (c < '0' || c > '9') return kFull;
      w += (c - '0') * scale;
      scale /= 10;
    }
    return w;
  }
  return kFull;
}

// The weight an Accept-Encoding list gives each coding of interest: named (a
// later element over an earlier one), else through "*", else zero.
struct Weights {
  std::optional<int> gzip, brotli, any;
  int Gzip() const { return gzip.value_or(any.value_or(0)); }
  int Brotli() const { return brotli.value_or(any.value_or(0)); }
};

Weights WeighCodings(std::string_view acceptEncoding) {
  Weights w;
  for (std::string_view element : HeaderListElements(acceptEncoding)) {
    size_t semi = element.find(';');
    std::string coding = lib::text::LowerASCII(std::string(lib::text::TrimBlanks(element.substr(0, semi))));
    int weight = semi == std::string_view::npos ? kFull : Weight(element.substr(semi + 1));
    if (coding == "gzip" || coding == "x-gzip") w.gzip = weight;
    if (coding == "br") w.brotli = weight;
    if (coding == "*") w.any = weight;
  }
  return w;
}

// A page's deflate state: an 8 KiB window is all a page of a few kilobytes
// uses, and keeps each compression's memory near 64 KiB.
constexpr lib::text::GzipOptions kPageGzip{.level = Z_DEFAULT_COMPRESSION, .windowBits = 13, .memLevel = 6};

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
  return WeighCodings(acceptEncoding).Gzip() > 0;
}

std::string_view ChooseCoding(std::string_view acceptEncoding, bool haveBrotli, bool haveGzip) {
  Weights w = WeighCodings(acceptEncoding);
  int brotli = haveBrotli ? w.Brotli() : 0, gzip = haveGzip ? w.Gzip() : 0;
  if (brotli > 0 && brotli >= gzip) return "br";
  if (gzip > 0) return "gzip";
  return {};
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
    auto packed = lib::text::Gzip(w.body(), kPageGzip);
    if (!packed || packed->size() >= w.body().size()) return;
    w.ReplaceBody("gzip", std::move(*packed));
  };
}

}  // namespace lib::http
