// What an attribute's value holds, by the attribute's name (a URL, script,
// style, a srcset, something no value may reach), and the context its value
// starts in.
#pragma once
#include <string_view>

#include "lib/template/context.h"

namespace lib::tmpl {

// The kind of value an attribute of this (lower-case) name holds.
AttrKind AttrKindOf(std::string_view name);

// The state a value of an attribute of kind a starts in.
State AttrStartState(AttrKind a);

}  // namespace lib::tmpl
