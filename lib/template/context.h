// The HTML context a position of a template lands in (element text, a tag,
// an attribute value, a URL, script, style, a comment ...) and how template
// text moves it along. The escape analysis walks a tree with these to choose
// each value's escapers; nothing here runs at render time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/template/escapers.h"

namespace lib::tmpl {

enum class State : uint8_t {
  Text,
  Tag,
  AttrName,
  AfterName,
  BeforeValue,
  HTMLCmt,
  RCDATA,
  Attr,
  URL,
  Srcset,
  JS,
  JSDqStr,
  JSSqStr,
  JSTmplLit,
  JSRegexp,
  JSBlockCmt,
  JSLineCmt,
  CSS,
  CSSDqStr,
  CSSSqStr,
  CSSDqURL,
  CSSSqURL,
  CSSURL,
  CSSBlockCmt,
  CSSLineCmt,
  TagName,  // right after "<" or "</": a value here names the element
  Dead,     // after {{break}} or {{continue}}: joins with anything
  Error,
};
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class URLPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JSCtx : uint8_t { Regexp, DivOp, Unknown };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };
// What an attribute's value holds.
enum class AttrKind : uint8_t { Plain, Script, ScriptType, Style, URL, Srcset, Unsafe };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  URLPart urlPart = URLPart::None;
  JSCtx jsCtx = JSCtx::Regexp;
  AttrKind attr = AttrKind::Plain;
  Element element = Element::None;
  const char* err = nullptr;  // State::Error: what went wrong

  bool operator==(const Context& o) const {
    return state == o.state && delim == o.delim && urlPart == o.urlPart && jsCtx == o.jsCtx &&
           attr == o.attr && element == o.element;
  }
  uint64_t Key() const;  // a compact identity, for caches
  std::string String() const;
};

Context ErrorContext(const char* message);

// The kind of value an attribute of this (lower-case) name holds.
AttrKind AttrKindOf(std::string_view name);

// The context after template text s. `kept` receives s without the parts that
// never reach the output (HTML comments); `edited` tells whether any went.
Context AfterText(Context c, std::string_view s, std::string& kept, bool& edited);

// Chooses the escapers for a value at c; returns the context after the value.
Context AfterValue(Context c, EscaperChain& chain);

// The context where two branches meet, or an error context.
Context Join(Context a, Context b);

}  // namespace lib::tmpl
