// The escape analysis of a template set: walks each executed template from
// its start context through text, values, branches and calls, annotates every
// value with its escaper chain and every call with the callee escaped for the
// caller's context (a copy of the callee when that context is not element
// text), and refuses templates whose branches or loops end in different
// contexts. Runs once per entry template; rendering only follows annotations.
#pragma once
#include <deque>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "lib/template/context.h"
#include "lib/template/tree.h"

namespace lib::tmpl {

// A template escaped for one start context.
struct Compiled {
  std::string name;
  Node* root = nullptr;
  NodePtr own;  // the copy, when root is not the parsed tree itself
  Context start, end;
};

using TreeMap = std::map<std::string, Tree, std::less<>>;

struct EscapeStore {
  std::deque<Compiled> compiled;
  std::deque<std::string> texts;  // template text with comments removed
  std::map<std::pair<const Tree*, uint64_t>, Compiled*> memo;
};

// The template `name` escaped for a start in element text, analysing what it
// reaches; on failure nothing of this analysis stays in the memo.
lib::Result<const Compiled*> EscapeEntry(TreeMap& trees, EscapeStore& store, std::string_view name);

}  // namespace lib::tmpl
