#include "lib/http/static.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "lib/http/url.h"

namespace lib::http {

namespace {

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

void ListFolder(ResponseWriter& w, const lib::embed::Tree& tree, std::string_view dir) {
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : tree.ReadDir(dir)) {
    std::string name = e.isDir ? e.name + "/" : e.name;
    page += fmt::format("<a href=\"{}\">{}</a>\n", HtmlEscape(PathWithQuery(name, {})),
                        HtmlEscape(name));
  }
  page += "</pre>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(page);
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view data) {
  std::string_view type = ContentTypeByExtension(name);
  w.header().Set("Content-Type", type.empty() ? SniffContentType(data) : type);
  w.header().Set("Accept-Ranges", "bytes");
  auto range = ParseRange(r.header.Get("Range"), data.size());
  if (!range) return w.WriteStatic(data);
  auto [first, last] = *range;
  if (first > last) {
    w.header().Set("Content-Range", fmt::format("bytes */{}", data.size()));
    return Error(w, "invalid range: failed to overlap", 416);
  }
  w.header().Set("Content-Range", fmt::format("bytes {}-{}/{}", first, last, data.size()));
  w.WriteHeader(206);
  w.WriteStatic(data.substr(first, last - first + 1));
}

void Serve(const lib::embed::Tree& tree, ResponseWriter& w, Request& r) {
  std::string path = CleanPath(r.path);
  std::string_view rel = std::string_view(path).substr(1);
  bool slash = r.path.ends_with('/');
  if (tree.IsDir(rel)) {
    if (!slash) return Redirect(w, r, PathWithQuery(r.path + "/", r.rawQuery), 301);
    return ListFolder(w, tree, rel);
  }
  auto data = tree.Open(rel);
  if (!data) return NotFound(w, r);
  if (slash) {
    return Redirect(w, r, PathWithQuery(r.path.substr(0, r.path.size() - 1), r.rawQuery), 301);
  }
  ServeContent(w, r, BaseName(rel), *data);
}

}  // namespace

Handler FileServer(lib::embed::Tree tree) {
  auto shared = std::make_shared<const lib::embed::Tree>(std::move(tree));
  return [shared](ResponseWriter& w, Request& r) { Serve(*shared, w, r); };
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
    size_t count = std::min(*n, size);
    return std::pair<size_t, size_t>{size - count, size - 1};
  }
  auto first = Number(a);
  auto last = b.empty() ? first : Number(b);
  if (!first || !last || *last < *first) return std::nullopt;
  if (*first >= size) return std::pair<size_t, size_t>{1, 0};
  if (b.empty()) return std::pair<size_t, size_t>{*first, size - 1};
  return std::pair<size_t, size_t>{*first, std::min(*last, size - 1)};
}

}  // namespace lib::http
