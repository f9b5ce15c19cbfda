// Fuzzes the template engine: two texts parsed into one set (split at the
// first NUL byte), then rendered with data that holds hostile text. Besides
// crashes and sanitizer reports it checks one escaping property: when the
// texts hold none of < > " ' nothing a value adds may bring them in.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/template/template.h"

namespace {

using namespace lib::tmpl;

FuncMap Funcs() {
  FuncMap f;
  f["fail"] = [](Args) -> Result { return lib::Fail("failed on purpose"); };
  f["upper"] = [](Args a) -> Result {
    std::string s = a.empty() ? "" : Print(a[0]);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  f["safeurl"] = [](Args a) -> Result { return URL{a.empty() ? "" : Print(a[0])}; };
  return f;
}

const Value& Data() {
  static const Value data = [] {
    Map cache;
    cache.zero = Record{{"N", 0}};
    cache.Set("k", Record{{"N", 7}});
    return Value(Map{{"S", "<script>alert('x')</script>\"&"},
                     {"U", "javascript:alert(1)"},
                     {"H", HTML{"&amp;trusted"}},
                     {"N", -42},
                     {"F", 1.5},
                     {"B", true},
                     {"T", lib::Time::FromUnixUTC(1700000000)},
                     {"L", List{1, "two", List{3}, Map{{"a", "</style>"}}}},
                     {"M", cache},
                     {"R", Record{{"Name", "\xe2\x80\xa8x"}, {"On", false}}},
                     {"Nil", nullptr},
                     // bytes no UTF-8 decoder accepts, a NUL, a comment
                     // opener, template text and a line separator as values
                     {"X", std::string("\xff\xc0\x80<!--\0--></script\xe2\x80\xa9", 22)},
                     {"E", "{{.S}}{{template \"page\"}}"},
                     {"Q", "' onmouseover='x' \"` \\u003c"}});
  }();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  size_t cut = in.find('\0');
  std::string_view first = in.substr(0, cut);
  std::string_view second = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  Set set(Funcs());
  set.SetLimits({.maxDepth = 20, .maxSteps = 20000});
  (void)set.Parse("layout", first);
  (void)set.Parse("page", second);
  bool plainText = in.find_first_of("<>\"'") == std::string_view::npos;
  for (const char* name : {"layout", "page"}) {
    std::string out;
    (void)set.Execute(out, name, Data());
    if (plainText && out.find_first_of("<>\"'") != std::string::npos) std::abort();
  }
  return 0;
}
