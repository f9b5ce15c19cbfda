/*
 * Wraps, reads and prints the values that templates work on. Lists, maps, records and functions go
 * behind shared pointers to const, so copies of a Value refer to one container and the typed
 * getters lend pointers into it. Printing and the JSON form switch on the kind and call themselves
 * for elements, so nested containers need no separate code. The number, quote and code point
 * helpers append text without reading any shared state.
 */
#include "lib/template/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace lib::tmpl {

// These four need Map and Record as complete types, which the header has only after Value. The
// argument is moved into a const object, so a container has to be filled before it is wrapped.
Value::Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
Value::Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
Value::Value(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}
Value::Value(Function f) : v_(std::make_shared<const Function>(std::move(f))) {}

namespace {

// The alternative is matched by its exact type, shared_ptr to const T. The result is borrowed: it
// stays valid only while some Value still holds the container.
template <typename T>
const T* Shared(const auto& v) {
  auto* p = std::get_if<std::shared_ptr<const T>>(&v);
  return p ? p->get() : nullptr;
}

}  // namespace

const List* Value::AsList() const { return Shared<List>(v_); }
const Map* Value::AsMap() const { return Shared<Map>(v_); }
const Record* Value::AsRecord() const { return Shared<Record>(v_); }
const Function* Value::AsFunc() const { return Shared<Function>(v_); }

const std::string* Value::Text() const {
  if (auto* s = AsString()) return s;
  if (auto* h = AsHTML()) return &h->text;
  if (auto* u = AsURL()) return &u->text;
  return nullptr;
}

// Each case may dereference its getter unchecked because kind() is the variant's index. NaN
// differs from 0 and so is true, while -0.0 is false. A record is true even without fields.
bool Value::Truth() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return *AsBool();
    case Kind::Int: return *AsInt() != 0;
    case Kind::Float: return *AsFloat() != 0;
    case Kind::String:
    case Kind::HTML:
    case Kind::URL: return !Text()->empty();
    case Kind::List: return !AsList()->empty();
    case Kind::Map: return !AsMap()->items.empty();
    case Kind::Time:
    case Kind::Record:
    case Kind::Func: return true;
  }
  return false;
}

// The two containers answer a missing name differently: a record gives nullptr, a map gives the
// address of its zero element. A null result therefore never comes from a map.
const Value* Value::Field(std::string_view name) const {
  if (auto* r = AsRecord()) return r->Find(name);
  if (auto* m = AsMap()) return &m->Get(name);
  return nullptr;
}

Map& Map::Set(std::string key, Value v) {
  items.insert_or_assign(std::move(key), std::move(v));
  return *this;
}

// The transparent comparison std::less<> finds the key without building a std::string. The
// reference points into this map, also for a missing key, so it must not outlive the map.
const Value& Map::Get(std::string_view key) const {
  auto it = items.find(key);
  return it == items.end() ? zero : it->second;
}

// A replaced field keeps its place: setting a to 3 in {a:1, b:2} gives {a:3, b:2}. The search is
// linear.
Record& Record::Set(std::string name, Value v) {
  for (auto& [n, value] : fields) {
    if (n == name) {
      value = std::move(v);
      return *this;
    }
  }
  fields.emplace_back(std::move(name), std::move(v));
  return *this;
}

// The pointer leads into the vector, so appending another field may invalidate it.
const Value* Record::Find(std::string_view name) const {
  for (const auto& [n, value] : fields) {
    if (n == name) return &value;
  }
  return nullptr;
}

// The table is indexed by the enum's number. A new kind needs an entry at the same position here,
// in the enum and in the variant, since kind() casts the variant's index.
std::string_view KindName(Kind k) {
  static constexpr std::string_view kNames[] = {"null",   "bool", "int",  "float",
                                                "text",   "time", "list", "map",
                                                "record", "html", "url",  "function"};
  return kNames[static_cast<size_t>(k)];
}

namespace {

// The shortest digits that read back as d (finite), without trailing zeros,
// and the decimal exponent of the first: 1500 is "15" and 3. Taken from fmt's
// shortest text, which the C++ library's own would give too, but bring in
// libm with it.
void ShortestDigits(double d, std::string& digits, int& exp, bool& neg) {
  // For "-0.00015" the sign goes first, point is 1 and the digits are "000015" with 4 leading
  // zeros; exp becomes 0 + 1 - 1 - 4 = -4 and the digits "15".
  std::string text = fmt::format("{}", d);  // "-0.00015", "1500", "1.5e+20"
  std::string_view m(text);
  neg = m.front() == '-';
  if (neg) m.remove_prefix(1);
  exp = 0;
  if (size_t e = m.find('e'); e != std::string_view::npos) {
    // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
    std::from_chars(m.data() + e + 1 + (m[e + 1] == '+'), m.data() + m.size(), exp);
    m = m.substr(0, e);
  }
  // Without a point, as in "1500", it counts as standing after the last digit: point is 4 and exp
  // 3.
  size_t point = std::min(m.find('.'), m.size());
  digits.clear();
  for (char c : m) {
    if (c != '.') digits.push_back(c);
  }
  size_t zeros = std::min(digits.find_first_not_of('0'), digits.size());
  exp += static_cast<int>(point) - 1 - static_cast<int>(zeros);
  digits.erase(0, zeros);
  digits.erase(std::min(digits.find_last_not_of('0') + 1, digits.size()));
  // Zero loses all its digits above and leaves exp at -1. Resetting both makes it print as "0"
  // rather than "0.0".
  if (digits.empty()) digits = "0", exp = 0;
}

// The shortest text that reads back as d, laid out like %g: exponent form
// below 1e-4 and from 1e6 on.
void AppendFloat(std::string& out, double d) {
  // NaN and the infinities have no digits to split, so they must be gone before ShortestDigits
  // runs.
  if (std::isnan(d)) return out.append("NaN"), void();
  if (std::isinf(d)) return out.append(d > 0 ? "+Inf" : "-Inf"), void();
  std::string digits;
  int exp = 0;
  bool neg = false;
  ShortestDigits(d, digits, exp, neg);
  if (neg) out.push_back('-');
  // Digits "15" show the branches: exp 6 gives "1.5e+06", exp -4 gives "0." with three zeros and
  // "15", exp 3 gives "15" padded with two zeros, and exp 0 puts the point inside, "1.5".
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    fmt::format_to(std::back_inserter(out), "e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out.append(digits).append(exp + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, exp + 1).append(".").append(digits, exp + 1);
  }
}

// "2006-01-02T15:04:05.999999999Z07:00", trailing zeros of the fraction dropped.
std::string RFC3339(const lib::Time& t) {
  CivilTime c = t.Civil();
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                              c.minute, c.second);
  if (t.Nanoseconds() != 0) {
    // Padding to nine digits keeps the leading zeros: 120000 ns is "000120000", cut to "00012".
    // The fraction is not zero here, so a digit remains.
    std::string frac = fmt::format("{:09}", t.Nanoseconds());
    frac.erase(frac.find_last_not_of('0') + 1);
    s += "." + frac;
  }
  int off = t.OffsetSeconds();
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that quotient and remainder are not negative: -12600 gives 3
  // hours and 210 % 60 = 30 minutes, "-03:30". Seconds of the offset are dropped.
  off = std::abs(off);
  return s + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

}  // namespace

// nilText governs only a null at the outermost level. Elements are printed with it set, so a null
// inside a list still shows, as in [1 <nil>].
void AppendPrint(std::string& out, const Value& v, bool nilText) {
  switch (v.kind()) {
    case Kind::Null:
      if (nilText) out.append("<nil>");
      return;
    case Kind::Bool: out.append(*v.AsBool() ? "true" : "false"); return;
    case Kind::Int: fmt::format_to(std::back_inserter(out), "{}", *v.AsInt()); return;
    case Kind::Float: AppendFloat(out, *v.AsFloat()); return;
    case Kind::String:
    case Kind::HTML:
    case Kind::URL: out.append(*v.Text()); return;
    case Kind::Time: out.append(v.AsTime()->String()); return;
    case Kind::Func: out.append("<func>"); return;
    case Kind::List: {
      out.push_back('[');
      const char* sep = "";
      for (const auto& e : *v.AsList()) {
        out.append(sep);
        AppendPrint(out, e, true);
        sep = " ";
      }
      out.push_back(']');
      return;
    }
    case Kind::Map: {
      out.append("map[");
      const char* sep = "";
      for (const auto& [k, e] : v.AsMap()->items) {
        out.append(sep).append(k).push_back(':');
        AppendPrint(out, e, true);
        sep = " ";
      }
      out.push_back(']');
      return;
    }
    case Kind::Record: {
      out.push_back('{');
      const char* sep = "";
      // Field names are left out; only the values appear, in field order.
      for (const auto& [k, e] : v.AsRecord()->fields) {
        out.append(sep);
        AppendPrint(out, e, true);
        sep = " ";
      }
      out.push_back('}');
      return;
    }
  }
}

std::string Print(const Value& v) {
  std::string s;
  AppendPrint(s, v);
  return s;
}

void AppendRune(std::string& out, int64_t r) {
  // Surrogates are refused along with values out of range, as UTF-8 has no form for them.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  auto u = static_cast<uint32_t>(r);
  if (u < 0x80) return out.push_back(static_cast<char>(u));
  // extra is the number of bytes after the lead byte. U+20AC needs 2: the lead is 0xE0 | 2 = 0xE2,
  // then six bits each give 0x82 and 0xAC.
  int extra = u < 0x800 ? 1 : u < 0x10000 ? 2 : 3;
  static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  out.push_back(static_cast<char>(kLead[extra] | (u >> (6 * extra))));
  for (int k = extra - 1; k >= 0; --k)
    out.push_back(static_cast<char>(0x80 | ((u >> (6 * k)) & 0x3F)));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those from 0x80 on don't fall below 0x20; UTF-8 text
  // passes through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// The first element that fails ends the conversion, and its error is passed up through every level
// without a partial array or object.
lib::Result<boost::json::value> ToJSON(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return *v.AsBool();
    case Kind::Int: return *v.AsInt();
    case Kind::Float: return *v.AsFloat();
    case Kind::String:
    case Kind::HTML:
    case Kind::URL: return boost::json::string(*v.Text());
    case Kind::Time: return boost::json::string(RFC3339(*v.AsTime()));
    case Kind::Func: return lib::Fail("json: unsupported type: function");
    case Kind::List: {
      boost::json::array a;
      for (const auto& e : *v.AsList()) {
        auto j = ToJSON(e);
        if (!j) return j;
        a.push_back(std::move(*j));
      }
      return a;
    }
    case Kind::Map:
    case Kind::Record: {
      boost::json::object o;
      // Returns the error text, where empty means the entry was stored. Should a record hold a
      // name twice, the later value overwrites the earlier one.
      auto add = [&](const std::string& k, const Value& e) -> std::string {
        auto j = ToJSON(e);
        if (!j) return j.error().reason;
        o[k] = std::move(*j);
        return {};
      };
      if (auto* m = v.AsMap()) {
        for (const auto& [k, e] : m->items) {
          if (auto err = add(k, e); !err.empty()) return lib::Fail(err);
        }
      } else {
        for (const auto& [k, e] : v.AsRecord()->fields) {
          if (auto err = add(k, e); !err.empty()) return lib::Fail(err);
        }
      }
      return o;
    }
  }
  return nullptr;
}

}  // namespace lib::tmpl
