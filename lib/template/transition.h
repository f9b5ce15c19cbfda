// How template text and values move an HTML context along: the browser's
// reading of tags, attributes, script, style and comments, step by step, and
// the escapers a value gets where it lands.
#pragma once
#include <string>
#include <string_view>

#include "lib/template/context.h"
#include "lib/template/escapers.h"

namespace lib::tmpl {

// The context after template text s. `kept` receives s without the parts that
// never reach the output (HTML comments); `edited` tells whether any went.
Context AfterText(Context c, std::string_view s, std::string& kept, bool& edited);

// Chooses the escapers for a value at c; returns the context after the value.
Context AfterValue(Context c, EscaperChain& chain);

}  // namespace lib::tmpl
