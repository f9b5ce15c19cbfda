/*
 * Turns a value into text that fits the place it lands in. EscapeValue runs the value through its
 * chain link by link, alternating between two buffers, and Apply picks the function for each link.
 * These functions append to the string they are given, so the last link can write straight into
 * the output. Input with no acceptable form is replaced by kFailsafe. The general escapers at the
 * end serve the template functions and follow their own rules, apart from the chain.
 */
#include "lib/template/escapers.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/json/writer.h"
#include "lib/template/attr_kind.h"
#include "lib/text/text.h"

namespace lib::tmpl {
namespace {

// What the value was marked as: HTML passes Esc::HTML untouched, URL skips the scheme check in
// URLFilter and Srcset, and the other links ignore it.
enum class Trust : uint8_t { Plain, HTML, URL };

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using Table = std::array<const char*, 256>;

// Appends s with each byte that has an entry in the table replaced by it;
// runs of plain bytes are copied whole.
void AppendReplaced(std::string& out, std::string_view s, const Table& table) {
  // Start of the run not yet copied. For "a<b" the loop appends "a" and "&lt;" at i = 1 and sets
  // plain to 2; the append after the loop adds "b".
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming a negative index where char is signed.
    const char* rep = table[static_cast<unsigned char>(s[i])];
    if (!rep) continue;
    out.append(s.data() + plain, i - plain).append(rep);
    plain = i + 1;
  }
  out.append(s.data() + plain, s.size() - plain);
}

constexpr Table kHTMLTable = [] {
  Table t{};
  t[0] = "\xEF\xBF\xBD";  // U+FFFD
  t['"'] = "&#34;";
  t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  return t;
}();

// Unquoted attribute values: also everything that would end the value.
constexpr Table kNoSpaceTable = [] {
  Table t = kHTMLTable;
  t[0] = "&#xfffd;";
  t['\t'] = "&#9;";
  t['\n'] = "&#10;";
  t['\v'] = "&#11;";
  t['\f'] = "&#12;";
  t['\r'] = "&#13;";
  t[' '] = "&#32;";
  t['='] = "&#61;";
  t['`'] = "&#96;";
  return t;
}();

// Element text and quoted attribute values.
void HTMLText(std::string& out, std::string_view s) { AppendReplaced(out, s, kHTMLTable); }

void HTMLNoSpace(std::string& out, std::string_view s) {
  // An empty unquoted value would vanish, and in title= class=x the HTML parser would take class=x
  // as the value of title.
  if (s.empty()) return out.append(kFailsafe), void();
  AppendReplaced(out, s, kNoSpaceTable);
}

// Relative addresses and http, https, mailto pass; every other scheme does not.
bool SafeURL(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  // A slash before the colon means the colon is part of a path, as in a/b:c, and there is no
  // scheme.
  if (scheme.find('/') != std::string_view::npos) return true;
  std::string lower;
  for (char c : scheme)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "http" || lower == "https" || lower == "mailto";
}

// Percent-encodes bytes a URL cannot hold; with `normalize`, reserved
// characters and existing %XX escapes stay, so the URL keeps its structure.
void URLProcess(std::string& out, std::string_view s, bool normalize) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool keep = IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (normalize) {
      // Quotes, parentheses and spaces are not in the kept set and get encoded. A % stays only
      // before two hex digits: "%41" is kept, while "100%" becomes "100%25".
      keep = keep || std::string_view("!#$&*+,/:;=?@[]").find(c) != std::string_view::npos ||
             (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]));
    }
    if (keep) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHexLower[b >> 4]);
      out.push_back(kHexLower[b & 15]);
    }
  }
}

// Splits at commas and rebuilds the list from the trimmed parts: "a.png 1x,b.png 2x" comes out as
// "a.png 1x, b.png 2x". A refused part becomes "#ZgotmplZ" and its neighbours stay. A comma inside
// a URL splits it too.
void Srcset(std::string& out, std::string_view s, Trust trust) {
  bool first = true;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    size_t b = part.find_first_not_of(" \t\n\f\r");
    if (b == std::string_view::npos) continue;
    part = part.substr(b, part.find_last_not_of(" \t\n\f\r") - b + 1);
    size_t sp = part.find_first_of(" \t\n\f\r");
    std::string_view url = part.substr(0, sp);
    std::string_view desc = sp == std::string_view::npos ? "" : part.substr(sp);
    // Trust covers the URL but not the descriptor, which may hold only digits, dots, w, x and
    // white space.
    bool descOK = desc.find_first_not_of(" \t\n\f\r0123456789.wx") == std::string_view::npos;
    if (!first) out.append(", ");
    first = false;
    if ((trust != Trust::URL && !SafeURL(url)) || !descOK) {
      out.append("#").append(kFailsafe);
      continue;
    }
    URLProcess(out, url, true);
    if (!desc.empty()) out.append(" ").append(desc.substr(desc.find_first_not_of(" \t\n\f\r")));
  }
}

// Inside a quoted JavaScript string (and, with `regexp`, a regular expression).
void JSString(std::string& out, std::string_view s, bool regexp) {
  // An empty value between the slashes would leave //, which starts a line comment.
  if (regexp && s.empty()) return out.append("(?:)"), void();
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\t': out.append("\\t"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\f': out.append("\\f"); continue;
      case '"': out.append("\\u0022"); continue;
      case '&': out.append("\\u0026"); continue;
      case '\'': out.append("\\u0027"); continue;
      case '+': out.append("\\u002b"); continue;
      case '/': out.append("\\/"); continue;
      case '<': out.append("\\u003c"); continue;
      case '>': out.append("\\u003e"); continue;
      case '\\': out.append("\\\\"); continue;
      case '`': out.append("\\u0060"); continue;
      case '$': out.append(regexp ? "\\$" : "\\u0024"); continue;  // no ${ in template literals
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out.append("\\u00").push_back(kHexLower[c >> 4]);
      out.push_back(kHexLower[c & 15]);
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      // U+2028 and U+2029 take three bytes in UTF-8 and count as line terminators in JavaScript;
      // this skips the two bytes after the first.
      i += 2;
    } else if (regexp && std::string_view("$()*-.?[]^{|}").find(static_cast<char>(c)) !=
                             std::string_view::npos) {
      // Operators get a backslash so that the value matches literally: "a.b" becomes "a\.b".
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

bool IsJSIdentPart(char c) {
  return IsAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// A JavaScript expression: the value's JSON, padded so it cannot run into a
// neighbouring word or number.
void JSValue(std::string& out, const Value& v) {
  auto j = ToJSON(v);
  lib::Result<std::string> text =
      j ? lib::json::Write(*j) : lib::Fail(j.error());
  if (!text || text->empty()) return out.append(" null "), void();
  // One word-like end is enough to pad both sides. The number 42 gives " 42 ", so that return{{.}}
  // does not become return42, and -5 gets a space before its minus. A quoted string needs no
  // padding.
  bool pad = IsJSIdentPart(text->front()) || IsJSIdentPart(text->back());
  if (pad) out.push_back(' ');
  out.append(*text);
  if (pad) out.push_back(' ');
}

// A CSS value: rejected whole when it holds anything that could leave the
// value (quotes, brackets, semicolons, escapes, comments) or script it.
void CSSValue(std::string& out, std::string_view s) {
  std::string word;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The length is given because the set starts with a NUL, where a plain literal would be cut
    // off.
    if (std::string_view("\0\"'()/;@[\\]`{}<>", 17).find(c) != std::string_view::npos ||
        (c == '-' && i > 0 && s[i - 1] == '-')) {
      return out.append(kFailsafe), void();
    }
    if (IsAlnum(c) || c == '-' || c == '_') {
      // Only word characters are gathered, so "expres sion" is found below as well.
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  if (word.find("expression") != std::string::npos ||
      word.find("mozbinding") != std::string::npos) {
    return out.append(kFailsafe), void();
  }
  out.append(s);
}

// Inside a quoted CSS string or url(): hex escapes, a space after one when
// the next character could be read as part of it.
void CSSString(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      out.append("\\\\");
      continue;
    }
    if (std::string_view("\0\t\n\f\r\"&'()+/:;<>{}", 18).find(c) == std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    out += fmt::format("\\{:x}", static_cast<unsigned char>(c));
    // A CSS hex escape takes in the hex digits after it and swallows one blank. So "a<b" gives
    // "a\3c b", while "<z" gives "\3cz". At the end of s the next character is unknown, so the
    // space is added there too.
    if (i + 1 == s.size() || IsHex(s[i + 1]) ||
        std::string_view(" \t\n\f\r").find(s[i + 1]) != std::string_view::npos) {
      out.push_back(' ');
    }
  }
}

// An attribute name from a value: lower-case letters and digits only, and
// never a name whose value would be script, style or a URL.
void AttrName(std::string& out, std::string_view s) {
  std::string lower;
  for (char c : s) {
    if (!IsAlnum(c)) return out.append(kFailsafe), void();
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (lower.empty() || AttrKindOf(lower) != AttrKind::Plain) return out.append(kFailsafe), void();
  out.append(lower);
}

// An element name from a value: a letter, then letters, digits or hyphens, and
// never an element whose content is script, style or raw text.
void ElementName(std::string& out, std::string_view s) {
  static constexpr std::string_view kSpecial[] = {
      "script",   "style",    "textarea",  "title",    "xmp", "iframe", "noembed",
      "noframes", "noscript", "plaintext", "template", "svg", "math"};
  std::string lower;
  for (char c : s) {
    // The hyphen may not come first: my-tag passes and -x fails. A leading digit gets through
    // here, but 1h fails the letter check below.
    if (!IsAlnum(c) && !(c == '-' && !lower.empty())) return out.append(kFailsafe), void();
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  bool special = std::find(std::begin(kSpecial), std::end(kSpecial), lower) != std::end(kSpecial);
  if (lower.empty() || !std::isalpha(static_cast<unsigned char>(lower[0])) || special) {
    return out.append(kFailsafe), void();
  }
  out.append(lower);
}

void Apply(Esc e, std::string_view s, Trust trust, std::string& out) {
  switch (e) {
    case Esc::HTML:
      if (trust == Trust::HTML) return out.append(s), void();
      return HTMLText(out, s);
    // Trust is ignored here: a title, a textarea or an attribute value holds no tags, so markup
    // has to show as text.
    case Esc::RCDATA:
    case Esc::Attr: return HTMLText(out, s);
    case Esc::NoSpace: return HTMLNoSpace(out, s);
    case Esc::URLFilter:
      if (trust == Trust::URL || SafeURL(s)) return out.append(s), void();
      return out.append("#").append(kFailsafe), void();
    case Esc::URLNormalize: return URLProcess(out, s, true);
    case Esc::URLEscape: return URLProcess(out, s, false);
    case Esc::JSVal: return JSValue(out, Value(std::string(s)));
    case Esc::JSStr: return JSString(out, s, false);
    case Esc::JSRegexp: return JSString(out, s, true);
    case Esc::CSSValue: return CSSValue(out, s);
    case Esc::CSSStr: return CSSString(out, s);
    case Esc::Name: return AttrName(out, s);
    case Esc::ElementName: return ElementName(out, s);
    case Esc::Comment: return;
    case Esc::Srcset: return Srcset(out, s, trust);
  }
}

}  // namespace

void EscapeValue(const Value& v, const EscaperChain& chain, std::string& out) {
  auto links = chain.view();
  if (links.empty()) return AppendPrint(out, v);
  Trust trust = v.AsHTML() ? Trust::HTML : v.AsURL() ? Trust::URL : Trust::Plain;
  std::string first, second;
  std::string_view in;
  // JSVal needs the value's type: the number 42 must come out as 42 and not as "42".
  if (links[0] == Esc::JSVal) {
    if (links.size() == 1) return JSValue(out, v);
    JSValue(first, v);
    in = first;
    links = links.subspan(1);
  } else if (auto* t = v.Text()) {
    in = *t;
  } else {
    AppendPrint(first, v);
    in = first;
  }
  for (size_t i = 0; i + 1 < links.size(); ++i) {
    // The input may be a view of one buffer, so the other is cleared and written. With a text
    // value and three links, link 0 writes to first, link 1 reads that and writes to second, and
    // the last link writes to out.
    std::string& dst = in.data() == first.data() ? second : first;
    dst.clear();
    Apply(links[i], in, trust, dst);
    in = dst;
  }
  Apply(links.back(), in, trust, out);
}

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  static constexpr Table kTable = [] {
    Table t = kHTMLTable;
    // Here + is left alone, so "1+1" stays as it is, where Esc::HTML gives "1&#43;1".
    t['+'] = nullptr;
    return t;
  }();
  AppendReplaced(out, s, kTable);
}

void AppendJSEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '\'': out.append("\\'"); break;
      case '"': out.append("\\\""); break;
      case '<': out.append("\\u003C"); break;
      case '>': out.append("\\u003E"); break;
      case '&': out.append("\\u0026"); break;
      case '=': out.append("\\u003D"); break;
      case '`': out.append("\\u0060"); break;
      default:
        if (b < 0x20) {
          out.append("\\u00").push_back(kHexUpper[b >> 4]);
          out.push_back(kHexUpper[b & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
}

void AppendQueryEscaped(std::string& out, std::string_view s) { lib::text::AppendQueryEscaped(out, s); }

}  // namespace lib::tmpl
