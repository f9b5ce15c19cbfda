// Where two branches of a template meet (if/else, range's body and its
// end): the one context both may go on in, or an error.
#pragma once
#include "lib/template/context.h"

namespace lib::tmpl {

// The context where two branches meet, or an error context.
Context Join(Context a, Context b);

}  // namespace lib::tmpl
