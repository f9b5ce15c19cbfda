// The template function map: display formatters, trusted-text markers and
// small text helpers.
#include <fmt/format.h>

#include "handlers/display/template_formats.h"
#include "handlers/render.h"
#include "lib/text/text.h"

namespace handlers {

namespace tmpl = lib::tmpl;

namespace {

std::unexpected<lib::Error> Fail(std::string_view fn, std::string_view why) {
  return lib::Fail(fmt::format("{}: {}", fn, why));
}

// Checks the argument count; the error when it is wrong.
std::optional<std::unexpected<lib::Error>> Count(std::string_view fn, tmpl::Args a, size_t n) {
  if (a.size() == n) return std::nullopt;
  return lib::Fail(fmt::format("wrong number of args for {}: want {} got {}", fn, n, a.size()));
}

// A function of one argument of the kind that As gives.
template <typename T, typename F>
tmpl::Function Unary(std::string name, const T* (tmpl::Value::*as)() const, std::string_view kind,
                     F f) {
  // Everything is captured by copy because the function outlives this call; kind copies only the
  // view, so it must point at text that lasts, such as a literal.
  return [=](tmpl::Args a) -> tmpl::Result {
    if (auto bad = Count(name, a, 1)) return *bad;
    const T* v = (a[0].*as)();
    if (v == nullptr) return Fail(name, fmt::format("expected {}, got {}", kind, tmpl::KindName(a[0].kind())));
    return tmpl::Value(f(*v));
  };
}

// Unlike with Unary, f builds the tmpl::Value itself and so decides what kind of value comes back;
// as a plain function pointer it takes a lambda only without captures.
tmpl::Function TextFunc(std::string name, tmpl::Value (*f)(std::string)) {
  return [=](tmpl::Args a) -> tmpl::Result {
    if (auto bad = Count(name, a, 1)) return *bad;
    const std::string* s = a[0].Text();
    if (s == nullptr) return Fail(name, "expected text");
    return f(*s);
  };
}

// The UTF-8 characters of s (a bad byte stands alone).
tmpl::List Characters(std::string_view s) {
  tmpl::List out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
    // three. A stray continuation byte such as 0x82 matches none and counts as one.
    size_t n = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 1;
    // A character cut off by the end of the text is taken byte by byte, which keeps i from passing
    // s.size().
    if (i + n > s.size()) n = 1;
    out.push_back(std::string(s.substr(i, n)));
    i += n;
  }
  return out;
}

tmpl::Result Split(tmpl::Args a) {
  if (auto bad = Count("split", a, 2)) return *bad;
  const std::string* s = a[0].Text();
  const std::string* sep = a[1].Text();
  if (s == nullptr || sep == nullptr) return Fail("split", "expected two texts");
  // An empty separator would be found at from again and again without moving on, so the text is
  // split into characters instead.
  if (sep->empty()) return tmpl::Value(Characters(*s));
  tmpl::List out;
  size_t from = 0;
  for (size_t at; (at = s->find(*sep, from)) != std::string::npos; from = at + sep->size()) {
    out.push_back(s->substr(from, at - from));
  }
  // What follows the last separator is kept even when empty: "a,,b," split at "," gives "a", "",
  // "b" and "", and a text without the separator gives itself.
  out.push_back(s->substr(from));
  return tmpl::Value(std::move(out));
}

tmpl::Result Join(tmpl::Args a) {
  if (auto bad = Count("join", a, 2)) return *bad;
  const tmpl::List* list = a[0].AsList();
  const std::string* sep = a[1].Text();
  if (list == nullptr || sep == nullptr) return Fail("join", "expected a list and a text");
  std::string out;
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string* part = (*list)[i].Text();
    if (part == nullptr) return Fail("join", "the list holds something other than text");
    // The separator goes only between items, so one item stands bare and an empty list gives an
    // empty text.
    if (i > 0) out += *sep;
    out += *part;
  }
  return tmpl::Value(std::move(out));
}

tmpl::Result Pprint(tmpl::Args a) {
  if (auto bad = Count("pprint", a, 1)) return *bad;
  auto json = tmpl::ToJSON(a[0]);
  if (!json) return std::unexpected(json.error());
  auto text = display::Pprintf(*json);
  if (!text) return lib::Fail(text.error());
  return tmpl::Value(std::move(*text));
}

}  // namespace

tmpl::FuncMap getFuncMap() {
  using T = lib::Time;
  // The name given to Unary or TextFunc only words its errors; templates call by the key, so a
  // renamed function needs both changed.
  return tmpl::FuncMap{
      {"timeago", Unary<T>("timeago", &tmpl::Value::AsTime, "a time", [](const T& t) { return display::Timeago(t); })},
      {"date", Unary<T>("date", &tmpl::Value::AsTime, "a time", [](const T& t) { return display::FormatDate(t); })},
      {"recent", Unary<T>("recent", &tmpl::Value::AsTime, "a time", [](const T& t) { return display::Recent(t); })},
      {"human", Unary<int64_t>("human", &tmpl::Value::AsInt, "an integer", display::ByteCountBinary)},
      {"humandec", Unary<int64_t>("humandec", &tmpl::Value::AsInt, "an integer", display::ByteCountDecimal)},
      {"safehtml", TextFunc("safehtml", safeHTML)},
      {"safeurl", TextFunc("safeurl", safeURL)},
      {"escape", TextFunc("escape", [](std::string s) { return tmpl::Value(lib::text::QueryEscape(s)); })},
      {"pprint", Pprint},
      {"split", Split},
      {"join", Join},
  };
}

}  // namespace handlers
