// The escapers and filters that make a value safe where it lands: element
// text, RCDATA, attribute values, URLs, JavaScript and CSS. A position gets a
// short chain of them, chosen once by the context analysis; the first link
// sees the value itself (so trusted HTML and URLs can pass), the rest see text.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/template/value.h"

namespace lib::tmpl {

enum class Esc : uint8_t {
  HTML,          // element text; trusted HTML passes unchanged
  RCDATA,        // title and textarea content
  Attr,          // quoted attribute value
  NoSpace,       // unquoted attribute value
  URLFilter,     // start of a URL: only relative, http, https and mailto pass
  URLNormalize,  // percent-encodes what a URL may not hold, keeps its structure
  URLEscape,     // query or fragment: percent-encodes all but unreserved bytes
  JSVal,         // a JavaScript expression: the value as a JSON literal
  JSStr,         // inside a quoted JavaScript string
  JSRegexp,      // inside a JavaScript regular expression literal
  CSSValue,      // a CSS value: only plain words, numbers and colours pass
  CSSStr,        // inside a quoted CSS string
  Name,          // an attribute name taken from a value
  ElementName,   // an element name taken from a value
  Comment,       // inside a comment: dropped
  Srcset,        // a srcset attribute: each URL filtered
};

// What a value becomes where no safe form exists.
inline constexpr std::string_view kFailsafe = "ZgotmplZ";

struct EscaperChain {
  std::array<Esc, 4> items{};
  uint8_t size = 0;
  void Push(Esc e) { items[size++] = e; }
  std::span<const Esc> view() const { return {items.data(), size}; }
};

// Appends v to out through the chain.
void EscapeValue(const Value& v, const EscaperChain& chain, std::string& out);

// The general escapers behind the template functions html, js and urlquery.
void AppendHTMLEscaped(std::string& out, std::string_view s);
void AppendJSEscaped(std::string& out, std::string_view s);
void AppendQueryEscaped(std::string& out, std::string_view s);

}  // namespace lib::tmpl
