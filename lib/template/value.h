// The values templates read: null, bool, integer, double, text, a point in
// time, list, map (ordered keys, a zero element for missing keys), record
// (named fields), trusted HTML, trusted URL and callable functions. Lists,
// maps, records and functions are shared and immutable once wrapped, so a
// Value is cheap to copy and safe to read from many threads.
#pragma once
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "lib/time/time.h"

namespace lib::tmpl {

class Value;
struct Map;
struct Record;
using List = std::vector<Value>;

using Args = std::span<const Value>;
// A function returns a value, or an error text that stops the template there.
using Result = lib::Result<Value>;
using Function = std::function<Result(Args)>;
// Functions by the name templates call them.
using FuncMap = std::map<std::string, Function, std::less<>>;

// Markup the program vouches for: inserted unchanged into element text.
struct HTML {
  std::string text;
};
// An address the program vouches for: skips the scheme filter of URL positions.
struct URL {
  std::string text;
};

enum class Kind : uint8_t {
  Null,
  Bool,
  Int,
  Float,
  String,
  Time,
  List,
  Map,
  Record,
  HTML,
  URL,
  Func
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <typename T>
  Value(T*) = delete;  // no silent pointer-to-bool conversions
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(lib::Time t) : v_(t) {}
  Value(HTML h) : v_(std::move(h)) {}
  Value(URL u) : v_(std::move(u)) {}
  Value(List l);
  Value(Map m);
  Value(Record r);
  Value(Function f);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  // Typed access; nullptr when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const lib::Time* AsTime() const { return std::get_if<lib::Time>(&v_); }
  const HTML* AsHTML() const { return std::get_if<HTML>(&v_); }
  const URL* AsURL() const { return std::get_if<URL>(&v_); }
  const List* AsList() const;
  const Map* AsMap() const;
  const Record* AsRecord() const;
  const Function* AsFunc() const;

  // The text of a String, HTML or URL value; nullptr for other kinds.
  const std::string* Text() const;

  // false, 0, empty text, empty list or map and null are false; all else true.
  bool Truth() const;

  // A record's field or a map's entry (its zero element when the key is
  // missing); nullptr when the value has no such field or is neither.
  const Value* Field(std::string_view name) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, lib::Time,
               std::shared_ptr<const List>, std::shared_ptr<const Map>,
               std::shared_ptr<const Record>, HTML, URL, std::shared_ptr<const Function>>
      v_;
};

// Text keys in sorted order; a missing key gives `zero`.
struct Map {
  std::map<std::string, Value, std::less<>> items;
  Value zero;

  Map() = default;
  Map(std::initializer_list<std::pair<const std::string, Value>> init) : items(init) {}
  Map& Set(std::string key, Value v);
  const Value& Get(std::string_view key) const;
};

// Named fields in their declared order.
struct Record {
  std::vector<std::pair<std::string, Value>> fields;

  Record() = default;
  Record(std::initializer_list<std::pair<std::string, Value>> init) : fields(init) {}
  Record& Set(std::string name, Value v);  // replaces a field of that name or appends one
  const Value* Find(std::string_view name) const;
};

// Kind names used in error texts ("text", "list", "record", ...).
std::string_view KindName(Kind k);

// Appends v the way templates print it: text as is, numbers in decimal, a
// time by lib::Time::String, lists as [a b], maps as map[k:v], records as {a b},
// null as nothing (or <nil> when nilText is set).
void AppendPrint(std::string& out, const Value& v, bool nilText = false);
std::string Print(const Value& v);

// s in double quotes with backslash escapes, as %q prints text.
std::string Quote(std::string_view s);

// Appends code point r as UTF-8; U+FFFD for a value that is not a code point.
void AppendRune(std::string& out, int64_t r);

// The JSON form of a value: records as objects in field order, maps as
// objects in key order, times as RFC 3339 text, trusted texts as strings.
// Fails for functions, which JSON cannot hold.
lib::Result<boost::json::value> ToJSON(const Value& v);

}  // namespace lib::tmpl
