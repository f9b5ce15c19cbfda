// QR symbols and their drawing into PNG images.
#include "lib/qr/qr_png.h"
#include "lib/qr/qrencode_library.h"

#include <gtest/gtest.h>

#include "tests/support/png_read.h"

namespace {

TEST(QrEncode, SmallestSymbolAtLevelM) {
  struct Case {
    std::string text;
    int width;
  };
  const Case cases[] = {
      {"A", 21},                            // version 1
      {std::string(20, '7'), 21},           // digits pack densely: still version 1
      {std::string(15, 'x'), 25},           // 15 bytes exceed version 1 at M (14)
      {std::string("a\0b", 3), 21},         // a NUL byte is data like any other
      {std::string(2331, 'x'), 177},        // the largest symbol, full
  };
  for (const Case& c : cases) {
    auto s = lib::qr::Encode(c.text);
    ASSERT_TRUE(s) << c.text.size();
    EXPECT_EQ(s->width, c.width) << c.text.size();
    EXPECT_EQ(s->dark.size(), static_cast<size_t>(c.width * c.width));
  }
}

TEST(QrEncode, TooLongForTheLargestSymbol) {
  auto s = lib::qr::Encode(std::string(2332, 'x'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().reason, "the text is too long for a QR code");
  EXPECT_FALSE(lib::qr::PngOf(std::string(5000, 'x'), 320, 1));
}

// Whole-pixel modules, centred, with the quiet zone as a light border.
TEST(QrDraw, ModulesOfWholePixelsCentredWithTheirBorder) {
  struct Case {
    int width, quietZone, px, first;
  };
  const Case cases[] = {
      {21, 1, 13, 10 + 13},  // 23 modules of 13 px: 299 px, 21 left over
      {21, 0, 15, 2},        // 21 modules of 15 px: 315 px
      {57, 1, 5, 12 + 5},    // 59 modules of 5 px: 295 px
      {177, 1, 1, 70 + 1},   // 179 modules of 1 px
      {177, 0, 1, 71},
  };
  for (const Case& c : cases) {
    // A symbol whose only dark modules are its two corners.
    lib::qr::Symbol s;
    s.width = c.width;
    s.dark.assign(static_cast<size_t>(c.width * c.width), 0);
    s.dark.front() = 1;
    s.dark.back() = 1;
    auto png = lib::qr::DrawPng(s, 320, c.quietZone);
    ASSERT_TRUE(png);
    auto img = testing_support::ReadPng(*png);
    ASSERT_EQ(img.width, 320);
    ASSERT_EQ(img.height, 320);
    int last = c.first + c.width * c.px - 1;
    SCOPED_TRACE(c.width);
    EXPECT_TRUE(img.Dark(c.first, c.first));
    EXPECT_TRUE(img.Dark(c.first + c.px - 1, c.first + c.px - 1));
    EXPECT_FALSE(img.Dark(c.first - 1, c.first));
    EXPECT_FALSE(img.Dark(c.first + c.px, c.first));
    EXPECT_TRUE(img.Dark(last, last));
    EXPECT_FALSE(img.Dark(last + 1, last));
    EXPECT_FALSE(img.Dark(last - c.px, last));
    int dark = 0;
    for (unsigned char v : img.px) dark += v < 128;
    EXPECT_EQ(dark, 2 * c.px * c.px);
  }
}

TEST(QrDraw, SymbolLargerThanTheImageIsRefused) {
  lib::qr::Symbol s;
  s.width = 177;
  s.dark.assign(177 * 177, 1);
  EXPECT_FALSE(lib::qr::DrawPng(s, 100, 1));
  EXPECT_FALSE(lib::qr::DrawPng(lib::qr::Symbol{}, 320, 1));
}

// The library is loaded at the first code; one that cannot be loaded, or
// lacks a function, is a reason naming it, never a stopped process.
TEST(QrLibrary, ALibraryThatCannotServeIsAReason) {
  struct Case {
    const char* file;
    std::string want;  // what the reason holds after its first words
  };
  const Case cases[] = {
      {"libqrencode-absent.so.4", "libqrencode-absent.so.4: cannot open shared object file"},
      {"libz.so.1", "undefined symbol: QRcode_encodeString"},  // a library, but not this one
  };
  for (const Case& c : cases) {
    auto f = lib::qr::LoadQrencode(c.file);
    ASSERT_FALSE(f) << c.file;
    EXPECT_TRUE(f.error().reason.starts_with("the QR code library cannot be loaded: ")) << f.error().reason;
    EXPECT_NE(f.error().reason.find(c.want), std::string::npos) << f.error().reason;
  }
  auto system = lib::qr::Qrencode();
  ASSERT_TRUE(system) << system.error().reason;
  EXPECT_EQ(*lib::qr::Qrencode(), *system);  // loaded once
}

}  // namespace
