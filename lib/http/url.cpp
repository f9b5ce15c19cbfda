#include "lib/http/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include <vector>

namespace lib::http {

namespace urls = boost::urls;

namespace {

// Browsers and scripts leave some bytes unescaped that RFC 3986 forbids in a
// path or query ("|", "{", a raw blank in a form body...). Escaping them first
// lets the strict parser accept what a lenient reader would, with the same
// decoded result; "%" is kept, so bad escapes still fail.
std::string EscapeStray(std::string_view s) {
  static constexpr std::string_view kStray = "\"<>\\^`{|}#";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || kStray.find(ch) != std::string_view::npos) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view raw) {
  std::string target = EscapeStray(raw);
  auto ref = urls::parse_origin_form(target);
  if (!ref) {
    auto abs = urls::parse_absolute_uri(target);
    if (!abs) return std::nullopt;
    ref = urls::url_view(*abs);
  }
  Target t;
  t.path = ref->path();  // decoded
  if (ref->has_query()) t.rawQuery = raw.substr(raw.find('?') + 1);
  return t;
}

FormValues ParseQuery(std::string_view query) {
  FormValues out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string pair = EscapeStray(query.substr(0, amp));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto params = urls::parse_query(pair);
    if (!params) continue;  // a bad escape spoils only its own pair
    urls::encoding_opts form;
    form.space_as_plus = true;
    for (const auto& p : *params) out.emplace_back(p.key.decode(form), p.value.decode(form));
  }
  return out;
}

std::string FirstValue(const FormValues& values, std::string_view name) {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return {};
}

bool IsLocalPath(std::string_view target) {
  return target.starts_with("/") && !target.starts_with("//") && !target.starts_with("/\\");
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty() || path.ends_with('/')) out += '/';
  return out;
}

std::string PathWithQuery(std::string_view path, std::string_view rawQuery) {
  urls::url u;
  u.set_path(path);
  std::string out(u.encoded_path());
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

}  // namespace lib::http
