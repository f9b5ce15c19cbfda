/*
 * Packs, prints and adjusts the contexts that the escape analysis carries.
 */
#include "lib/template/context.h"

#include <fmt/format.h>

#include "lib/template/attr_kind.h"

namespace lib::tmpl {

// One byte per field, so contexts that differ get different keys: a double-quoted plain attribute
// value gives 0x0107. err is left out, as it is in operator==.
uint64_t Context::Key() const {
  return static_cast<uint64_t>(state) | static_cast<uint64_t>(delim) << 8 |
         static_cast<uint64_t>(urlPart) << 16 | static_cast<uint64_t>(jsCtx) << 24 |
         static_cast<uint64_t>(attr) << 32 | static_cast<uint64_t>(element) << 40;
}

std::string Context::String() const {
  return fmt::format("{{state {} delim {} url {} js {} attr {} element {}}}",
                     static_cast<int>(state), static_cast<int>(delim), static_cast<int>(urlPart),
                     static_cast<int>(jsCtx), static_cast<int>(attr), static_cast<int>(element));
}

// Only the pointer is stored, so message must outlive the context, as a string literal does.
Context ErrorContext(const char* message) {
  Context c;
  c.state = State::Error;
  c.err = message;
  return c;
}

Context Nudge(Context c) {
  switch (c.state) {
    case State::Tag: c.state = State::AttrName; break;
    case State::BeforeValue:
      // The kind noted in attr picks the state, so it must still be that of the attribute just
      // named.
      c.state = AttrStartState(c.attr), c.delim = Delim::SpaceOrTagEnd;
      break;
    case State::AfterName: c.state = State::AttrName, c.attr = AttrKind::Plain; break;
    default: break;
  }
  return c;
}

}  // namespace lib::tmpl
