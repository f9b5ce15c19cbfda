#include <gtest/gtest.h>

#include <string>

#include "lib/log/log.h"

namespace {

// Outside text in a log line: quoted, and nothing in it may end the line or
// change how the line reads.
TEST(LogQuote, EscapesWhatWouldEndOrDisguiseTheLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"admin", "\"admin\""},
      {"bob\nfake", "\"bob\\nfake\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\x1b[31m", "\"\\u001b[31m\""},
      {"admin\xE2\x80\xAEnimda", "\"admin\\u202enimda\""},          // right-to-left override
      {"a\xE2\x81\xA6" "b\xE2\x81\xA9", "\"a\\u2066b\\u2069\""},     // isolates
      {"ad\xE2\x80\x8Bmin", "\"ad\\u200bmin\""},                     // zero-width space
      {"\xEF\xBB\xBF" "x", "\"\\ufeffx\""},                          // byte-order mark
      {"\xC2\x85" "x", "\"\\u0085x\""},                              // C1 next line
      {"\xC2\xAD", "\"\\u00ad\""},                                   // soft hyphen
      {"\xF3\xA0\x80\x81", "\"\\udb40\\udc01\""},                    // language tag
      {"\xE2\x80\xA8", "\"\\u2028\""},                               // line separator
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91\""},
      {"bad\xFF", "\"bad\\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(lib::log::Quote(c.in), c.want) << c.in;
}

}  // namespace
