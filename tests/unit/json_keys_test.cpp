// Keys given twice in one object, which a parsed value no longer shows.
#include "lib/json/keys.h"

#include <gtest/gtest.h>

namespace {

TEST(FirstDuplicateKey, FindsAKeyRepeatedInOneObjectOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", std::nullopt},  // same key, other objects
      {R"({"a":1,"A":2})", std::nullopt},                              // other letter case
      {R"({"a":1,"b":2,"a":3})", "a"},
      {R"({"x":{"k":1,"k":2}})", "k"},
      {R"({"l":[{"id":"1"},{"id":"2","id":"3"}]})", "id"},
      {R"({"a":1,"\u0061":2})", "a"},  // the same key, written otherwise
      {R"({"":1,"":2})", ""},
      {R"({"a":1,"a")", "a"},  // found before the text breaks off
      {R"({"a":1,)", std::nullopt},
      {"[1,2]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(lib::json::FirstDuplicateKey(text), want) << text;
  }
}

}  // namespace
