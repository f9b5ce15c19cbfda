// Builds parse trees from a template text: the text's own body under the
// given name, plus one tree per define and block it holds.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "lib/template/tree.h"

namespace lib::tmpl {

// Finds a function by name for the parser; nullptr when there is none (the
// call then fails only if it is executed). `builtin` marks and/or, whose
// arguments the executor evaluates lazily.
using FuncLookup = std::function<const Function*(std::string_view name, Builtin& builtin)>;

// Fails with "template: NAME:LINE: message".
lib::Result<std::vector<Tree>> ParseText(std::string_view name,
                                         std::shared_ptr<const std::string> source,
                                         const FuncLookup& funcs);

}  // namespace lib::tmpl
