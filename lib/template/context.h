// The HTML context a position of a template lands in (element text, a tag,
// an attribute value, a URL, script, style, a comment ...): the type the
// escape analysis carries through a tree. How text and values move it along
// is in transition.h, where branches meet in join.h, what attributes hold in
// attr_kind.h; nothing here runs at render time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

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

// A position where a value or a branch's end stands moved on to where it
// lands: after a tag's name or an attribute's name, a new attribute name;
// before an attribute's value, an unquoted value.
Context Nudge(Context c);

}  // namespace lib::tmpl
