/*
 * Supplies the functions a template can call by name: logic, comparison, indexing, length, calls,
 * printing and escaping. Each takes a span of values and gives a value or an error, with argument
 * counts checked inside the function itself. The comparison functions all go through Compare, and
 * differ in whether they ask it for an order or just for equality; the print and escape functions
 * share Sprint. The table is built once and then handed out by reference.
 */
#include "lib/template/builtins.h"

#include <fmt/format.h>

#include <cmath>

#include "lib/template/escapers.h"

namespace lib::tmpl {
namespace {

using Unexpected = std::unexpected<lib::Error>;

Unexpected WrongArgs(std::string_view name, size_t want, size_t got) {
  return lib::Fail(fmt::format("wrong number of args for {}: want {} got {}", name, want, got));
}

// What comparisons see: text kinds compare as text, the rest by kind.
enum class Basic { Null, Bool, Int, Float, Text, Time, Other };

// String, HTML and URL values fall into one class, so they compare equal when their bytes do.
// Kinds not listed become Other, which Compare refuses.
Basic BasicOf(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return Basic::Null;
    case Kind::Bool: return Basic::Bool;
    case Kind::Int: return Basic::Int;
    case Kind::Float: return Basic::Float;
    case Kind::String:
    case Kind::HTML:
    case Kind::URL: return Basic::Text;
    case Kind::Time: return Basic::Time;
    default: return Basic::Other;
  }
}

// Call this only when Numeric holds for v's class: a value that is not an Int is dereferenced as a
// Float unchecked.
double AsDouble(const Value& v) {
  return v.AsInt() ? static_cast<double>(*v.AsInt()) : *v.AsFloat();
}

bool Numeric(Basic b) { return b == Basic::Int || b == Basic::Float; }

// -1, 0 or 1; for eq also bool and null, which have no order.
lib::Result<int> Compare(const Value& a, const Value& b, bool ordered) {
  Basic ka = BasicOf(a), kb = BasicOf(b);
  if (ka == Basic::Other || kb == Basic::Other) {
    return lib::Fail(
        fmt::format("non-comparable type {}", KindName((ka == Basic::Other ? a : b).kind())));
  }
  // For equality, null equals null and differs from any other comparable value without an error.
  // Kinds of class Other were refused above, so null against a list still fails.
  if (!ordered && (ka == Basic::Null || kb == Basic::Null)) return ka == kb ? 0 : 1;
  // Two integers are compared as integers, since a double cannot tell apart neighbours beyond
  // 2^53. For 3 and 5 this gives 0 - 1 = -1.
  if (ka == Basic::Int && kb == Basic::Int)
    return (*a.AsInt() > *b.AsInt()) - (*a.AsInt() < *b.AsInt());
  if (Numeric(ka) && Numeric(kb)) {
    double x = AsDouble(a), y = AsDouble(b);
    // When an order is asked for, 2 marks a NaN operand and Relation must catch it; for equality 1
    // simply means different, so eq is false and ne true.
    if (std::isnan(x) || std::isnan(y)) return ordered ? 2 : 1;  // unordered: no relation holds
    return (x > y) - (x < y);
  }
  if (ka != kb) return lib::Fail("incompatible types for comparison");
  switch (ka) {
    case Basic::Text: {
      int c = a.Text()->compare(*b.Text());
      return (c > 0) - (c < 0);
    }
    case Basic::Time: {
      if (!ordered) return *a.AsTime() == *b.AsTime() ? 0 : 1;
      int64_t d = SubNanos(*a.AsTime(), *b.AsTime());
      return (d > 0) - (d < 0);
    }
    case Basic::Bool:
      if (ordered) break;
      return *a.AsBool() == *b.AsBool() ? 0 : 1;
    default: break;
  }
  return lib::Fail("invalid type for comparison");
}

Function Relation(std::string_view name, bool (*holds)(int)) {
  // The function keeps only a view of name, so the text must outlive it; MakeBuiltins passes
  // literals.
  return [name, holds](Args a) -> Result {
    if (a.size() != 2) return WrongArgs(name, 2, a.size());
    auto c = Compare(a[0], a[1], true);
    if (!c) return lib::Fail(c.error());
    // The 2 has to be ruled out before holds sees it, or gt and ge would take it for greater.
    return *c != 2 && holds(*c);
  };
}

Result Eq(Args a) {
  if (a.size() < 2) return lib::Fail("missing argument for comparison");
  // The first argument is held against each later one, stopping at the first match. So 1, 1, "x"
  // gives true before the text is looked at, while 1, "x", 1 fails on the mismatched types.
  for (size_t i = 1; i < a.size(); ++i) {
    auto c = Compare(a[0], a[i], false);
    if (!c) return lib::Fail(c.error());
    if (*c == 0) return true;
  }
  return false;
}

Result Index(Args a) {
  if (a.empty()) return lib::Fail("wrong number of args for index: want at least 1 got 0");
  Value cur = a[0];
  // Each key goes one level deeper into the result of the one before; with no keys the first
  // argument comes back unchanged.
  for (size_t i = 1; i < a.size(); ++i) {
    const Value& key = a[i];
    if (auto* list = cur.AsList()) {
      auto* n = key.AsInt();
      if (!n) return lib::Fail(fmt::format("cannot index list with {}", KindName(key.kind())));
      if (*n < 0 || static_cast<uint64_t>(*n) >= list->size()) {
        return lib::Fail(fmt::format("index out of range: {}", *n));
      }
      // The element is put into a value of its own before cur is overwritten, because cur may be
      // what keeps the list alive.
      cur = Value((*list)[*n]);
    } else if (auto* map = cur.AsMap()) {
      auto* k = key.Text();
      if (!k)
        return lib::Fail(fmt::format("value has type {}; should be text", KindName(key.kind())));
      cur = Value(map->Get(*k));
    } else if (cur.IsNull()) {
      return lib::Fail("index of untyped nil");
    } else {
      return lib::Fail(fmt::format("can't index item of type {}", KindName(cur.kind())));
    }
  }
  return cur;
}

Result Len(Args a) {
  if (a.size() != 1) return WrongArgs("len", 1, a.size());
  // Text is measured in bytes, not characters: an e with an acute accent counts 2 in UTF-8.
  if (auto* t = a[0].Text()) return static_cast<int64_t>(t->size());
  if (auto* l = a[0].AsList()) return static_cast<int64_t>(l->size());
  if (auto* m = a[0].AsMap()) return static_cast<int64_t>(m->items.size());
  return lib::Fail(fmt::format("len of type {}", KindName(a[0].kind())));
}

Result Call(Args a) {
  if (a.empty()) return lib::Fail("wrong number of args for call: want at least 1 got 0");
  auto* f = a[0].AsFunc();
  if (!f) return lib::Fail(fmt::format("non-function of type {}", KindName(a[0].kind())));
  return (*f)(a.subspan(1));
}

// Operands printed with spaces between those that are not both text.
std::string Sprint(Args a, bool line) {
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    // Without line, a space goes in only where neither neighbour is a string: 1 and 2 are
    // separated, "a" and 1 are not. With line, every pair is separated.
    if (i > 0 && (line || (!a[i - 1].AsString() && !a[i].AsString()))) out.push_back(' ');
    AppendPrint(out, a[i], true);
  }
  if (line) out.push_back('\n');
  return out;
}

// The text an escaping function works on: a lone text argument, or all printed.
std::string EvalArgs(Args a) {
  // A lone text skips the printing step and reaches the escaper byte for byte.
  if (a.size() == 1) {
    if (auto* t = a[0].Text()) return *t;
  }
  return Sprint(a, false);
}

Function TextFunction(void (*escape)(std::string&, std::string_view)) {
  return [escape](Args a) -> Result {
    std::string out;
    escape(out, EvalArgs(a));
    return out;
  };
}

FuncMap MakeBuiltins() {
  FuncMap m;
  m["and"] = [](Args a) -> Result {
    if (a.empty()) return lib::Fail("wrong number of args for and: want at least 1 got 0");
    // The result is the deciding operand itself, not a bool: the first one that does not hold, or
    // the last when all hold. The "or" below mirrors this with the first that holds.
    for (const auto& v : a) {
      if (!v.Truth()) return v;
    }
    return a.back();
  };
  m["or"] = [](Args a) -> Result {
    if (a.empty()) return lib::Fail("wrong number of args for or: want at least 1 got 0");
    for (const auto& v : a) {
      if (v.Truth()) return v;
    }
    return a.back();
  };
  m["not"] = [](Args a) -> Result {
    if (a.size() != 1) return WrongArgs("not", 1, a.size());
    return !a[0].Truth();
  };
  m["eq"] = Eq;
  m["ne"] = [](Args a) -> Result {
    if (a.size() != 2) return WrongArgs("ne", 2, a.size());
    auto c = Compare(a[0], a[1], false);
    if (!c) return lib::Fail(c.error());
    return *c != 0;
  };
  m["lt"] = Relation("lt", [](int c) { return c < 0; });
  m["le"] = Relation("le", [](int c) { return c <= 0; });
  m["gt"] = Relation("gt", [](int c) { return c > 0; });
  m["ge"] = Relation("ge", [](int c) { return c >= 0; });
  m["index"] = Index;
  m["len"] = Len;
  m["call"] = Call;
  m["print"] = [](Args a) -> Result { return Sprint(a, false); };
  m["println"] = [](Args a) -> Result { return Sprint(a, true); };
  m["printf"] = [](Args a) -> Result {
    // The format may be of any text kind; the remaining arguments may be none.
    if (a.empty() || !a[0].Text()) return lib::Fail("printf needs a format text");
    return Sprintf(*a[0].Text(), a.subspan(1));
  };
  m["html"] = TextFunction(AppendHTMLEscaped);
  m["js"] = TextFunction(AppendJSEscaped);
  m["urlquery"] = TextFunction(AppendQueryEscaped);
  return m;
}

}  // namespace

const FuncMap& Builtins() {
  // Built at the first call, which the language makes safe between threads; later calls share the
  // same constant table.
  static const FuncMap kBuiltins = MakeBuiltins();
  return kBuiltins;
}

}  // namespace lib::tmpl
