/*
 * Sorts attribute names by a fixed order of tests, exact lists before prefixes and substrings, and
 * maps the resulting kind to the state in which the value begins. Names are compared as given,
 * hence the need for lower case.
 */
#include "lib/template/attr_kind.h"

#include <algorithm>
#include <iterator>

namespace lib::tmpl {

AttrKind AttrKindOf(std::string_view name) {
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    // xmlns:x is a URL at once, while xlink:href only loses its prefix and is judged as href.
    if (name.substr(0, colon) == "xmlns") return AttrKind::URL;
    name.remove_prefix(colon + 1);
  }
  static constexpr std::string_view kURL[] = {
      "action", "archive",    "background", "cite",   "classid",  "codebase",
      "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
      "poster", "profile",    "src",        "usemap", "xmlns"};
  static constexpr std::string_view kUnsafe[] = {"srcdoc", "content", "http-equiv", "pattern"};
  if (std::find(std::begin(kURL), std::end(kURL), name) != std::end(kURL)) return AttrKind::URL;
  if (std::find(std::begin(kUnsafe), std::end(kUnsafe), name) != std::end(kUnsafe))
    return AttrKind::Unsafe;
  if (name == "style") return AttrKind::Style;
  if (name == "srcset") return AttrKind::Srcset;
  if (name.starts_with("on")) return AttrKind::Script;
  // Custom names are judged by what they contain: data-img-src loses data- and is still a URL. The
  // exact tests must run first, or srcset and srcdoc would match src here.
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return AttrKind::URL;
  }
  return AttrKind::Plain;
}

State AttrStartState(AttrKind a) {
  switch (a) {
    case AttrKind::Script: return State::JS;
    case AttrKind::Style: return State::CSS;
    case AttrKind::URL: return State::URL;
    case AttrKind::Srcset: return State::Srcset;
    default: return State::Attr;
  }
}

}  // namespace lib::tmpl
