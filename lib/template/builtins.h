// The functions every template set has: and, or, not, eq, ne, lt, le, gt, ge,
// index, len, call, print, printf, println, html, js and urlquery. A set's own
// function map is laid over them.
#pragma once
#include <string>

#include "lib/template/value.h"

namespace lib::tmpl {

const FuncMap& Builtins();

// printf's formatting: %v %s %d %q %t %x %X %c %f %e %g %% with flags, width
// and precision; a mismatch prints as %!d(text=abc) the way fmt does.
std::string Sprintf(std::string_view format, Args args);

}  // namespace lib::tmpl
