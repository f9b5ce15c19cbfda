/*
 * Keeps parsed trees by name and renders them with escaping prepared on demand. Parse fills the
 * map until the first Entry call seals the set; both Execute overloads go through Run, which gets
 * the compiled entry and hands it to Render. An atomic slot per template lets later renders skip
 * the lock.
 */
#include "lib/template/template.h"

#include <fmt/format.h>

#include "lib/template/builtins.h"
#include "lib/template/parser.h"

namespace lib::tmpl {

Set::Set(FuncMap funcs)
    : funcs_(Builtins()), userAnd_(funcs.contains("and")), userOr_(funcs.contains("or")) {
  for (auto& [name, f] : funcs) funcs_.insert_or_assign(name, std::move(f));
}

Set::~Set() = default;

lib::Result<void> Set::Parse(std::string_view name, std::string_view text) {
  if (sealed_.load(std::memory_order_acquire)) {
    return lib::Fail(fmt::format("template: {}: cannot parse after execute", name));
  }
  FuncLookup lookup = [this](std::string_view fn, Builtin& builtin) -> const Function* {
    auto it = funcs_.find(fn);
    if (it == funcs_.end()) return nullptr;
    // Lazy evaluation is tied to the built-in versions; a replacement is called like other
    // functions.
    if (fn == "and" && !userAnd_) builtin = Builtin::And;
    if (fn == "or" && !userOr_) builtin = Builtin::Or;
    return &it->second;
  };
  auto trees = ParseText(name, std::make_shared<const std::string>(text), lookup);
  if (!trees) return lib::Fail(trees.error());
  for (auto& tree : *trees) {
    auto it = trees_.find(tree.name);
    // An empty body doesn't displace a non-empty template from an earlier text.
    if (it != trees_.end() && IsEmptyTree(*tree.root) && !IsEmptyTree(*it->second.root)) continue;
    std::string key = tree.name;
    trees_.insert_or_assign(std::move(key), std::move(tree));
  }
  return {};
}

bool Set::Has(std::string_view name) const { return trees_.contains(name); }

lib::Result<const Compiled*> Set::Entry(std::string_view name) const {
  if (!sealed_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    if (!sealed_.load(std::memory_order_relaxed)) {
      // All slots are made before the flag is published, so the map's shape is fixed and the
      // lookup below needs no lock.
      for (const auto& [n, tree] : trees_) entries_.try_emplace(n);
      sealed_.store(true, std::memory_order_release);
    }
  }
  auto slot = entries_.find(name);
  if (slot == entries_.end())
    return lib::Fail(fmt::format("template: {} is undefined", Quote(name)));
  if (const Compiled* c = slot->second.load(std::memory_order_acquire)) return c;
  std::lock_guard lock(mu_);
  // Another thread may have filled the slot while this one waited.
  if (const Compiled* c = slot->second.load(std::memory_order_relaxed)) return c;
  // Works on the shared trees and store, hence under the lock. A failure isn't stored, so the next
  // call tries again.
  auto c = EscapeEntry(const_cast<TreeMap&>(trees_), store_, name);
  if (c) slot->second.store(*c, std::memory_order_release);
  return c;
}

lib::Result<void> Set::Run(Output& out, std::string_view name, const Value& data) const {
  auto entry = Entry(name);
  if (!entry) return lib::Fail(entry.error());
  return Render(**entry, data, out, limits_);
}

lib::Result<void> Set::Execute(std::string& out, std::string_view name, const Value& data) const {
  Output o(out);
  return Run(o, name, data);
}

lib::Result<void> Set::Execute(const Writer& out, std::string_view name, const Value& data) const {
  Output o(out);
  return Run(o, name, data);
}

}  // namespace lib::tmpl
