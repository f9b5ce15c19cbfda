// Comma-separated lists as the forms, the stored record and the imported
// files write them: every item trimmed, empty ones kept or left out.
#include "lib/text/base32.h"
#include "lib/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Items = std::vector<std::string_view>;

struct ListCase {
  std::string list;
  Items all;       // SplitList
  Items nonEmpty;  // ListItems
};

TEST(CommaList, EveryItemTrimmed) {
  const ListCase cases[] = {
      {"", {""}, {}},
      {"a", {"a"}, {"a"}},
      {"a,b", {"a", "b"}, {"a", "b"}},
      {" a , b\t", {"a", "b"}, {"a", "b"}},
      {"a,,b", {"a", "", "b"}, {"a", "b"}},
      {"a, ,b", {"a", "", "b"}, {"a", "b"}},
      {"a,", {"a", ""}, {"a"}},
      {",a", {"", "a"}, {"a"}},
      {",", {"", ""}, {}},
      {"10.0.0.0/8, fd00::/64", {"10.0.0.0/8", "fd00::/64"}, {"10.0.0.0/8", "fd00::/64"}},
      {"a b, c", {"a b", "c"}, {"a b", "c"}},  // blanks inside an item stay
      {"\xC2\xA0x\xC2\xA0,y", {"x", "y"}, {"x", "y"}},  // as TrimSpace trims
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(lib::text::SplitList(c.list), c.all) << '"' << c.list << '"';
    EXPECT_EQ(lib::text::ListItems(c.list), c.nonEmpty) << '"' << c.list << '"';
  }
}

// An HTTP field's list is trimmed of blanks only: other white space is part of an item.
TEST(CommaList, TrimmedByTheTrimGiven) {
  EXPECT_EQ(lib::text::ListItems(" gzip,\tbr ,,\vx", lib::text::TrimBlanks), (Items{"gzip", "br", "\vx"}));
  EXPECT_EQ(lib::text::SplitList("a,\t,b", lib::text::TrimBlanks), (Items{"a", "", "b"}));
}

// RFC 4648's base32 vectors both ways, and its base32hex one in lower case; decoding takes lower case, blanks
// and padding, and refuses what is not of the alphabet.
TEST(Base32, StandardVectorsAndTheIdentifiersAlphabet) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},           {"f", "MY"},           {"fo", "MZXQ"},         {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const Case& c : cases) {
    EXPECT_EQ(lib::text::Base32(c.bytes), c.text);
    EXPECT_EQ(lib::text::Base32Decode(c.text), c.bytes);
  }
  EXPECT_EQ(lib::text::Base32Decode("mzxw 6ytb oi======"), "foobar");
  EXPECT_EQ(lib::text::Base32("foobar", lib::text::Base32Alphabet::HexLower), "cpnmuoj1e8");
  for (const char* bad : {"MZXW1", "MZ=XW", "MZ.X", "MZ-X"}) EXPECT_EQ(lib::text::Base32Decode(bad), std::nullopt) << bad;
}

}  // namespace
