// Gzip streams: what a writer makes, at any level and window, inflates to the
// text it was given, whole or fed in pieces; a damaged, cut or padded stream,
// or one that inflates past the limit, is an error that says which.
#include "lib/text/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/gunzip.h"

namespace {

using lib::text::GzipOptions;
using testing_support::Gunzipped;

// Makes the same n bytes on every call, so a result can be compared with a fresh copy. The numbers
// run 0, 919, 838 and so on, which keeps neighbouring lines different, and the last line is cut to
// reach n exactly.
std::string Sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
  s.resize(n);
  return s;
}

TEST(Gzip, InflatesToTheTextGiven) {
  const GzipOptions options[] = {
      {},
      {.level = Z_DEFAULT_COMPRESSION, .windowBits = 13, .memLevel = 6},
      {.level = Z_BEST_COMPRESSION, .windowBits = 9, .memLevel = 1},
  };
  for (const GzipOptions& o : options) {
    // The sizes include an empty text and one far longer than the largest deflate window of 32768
    // bytes.
    for (size_t n : {size_t{0}, size_t{1}, size_t{5000}, size_t{300000}}) {
      std::string text = Sample(n);
      auto whole = lib::text::Gzip(text, o);
      ASSERT_TRUE(whole) << whole.error().reason;
      EXPECT_TRUE(lib::text::LooksGzipped(*whole));
      EXPECT_EQ(Gunzipped(*whole), text) << n << " bytes, window " << o.windowBits;
      lib::text::GzipWriter pieces(o);
      // For an empty text this loop never calls Write, so Finish alone has to produce a complete
      // stream.
      for (size_t at = 0; at < text.size(); at += 4096) ASSERT_TRUE(pieces.Write(text.substr(at, 4096)));
      auto fed = pieces.Finish();
      ASSERT_TRUE(fed) << fed.error().reason;
      EXPECT_EQ(Gunzipped(*fed), text) << n << " bytes in pieces, window " << o.windowBits;
    }
  }
}

// The bad setting comes back as an error value and not as a crash or an empty stream.
TEST(Gzip, AWindowZlibRefusesFailsAtFinish) {
  auto made = lib::text::Gzip("text", {.windowBits = 3});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().reason, "gzip: cannot compress");
}

TEST(GunzipPieces, ABrokenStreamSaysHow) {
  const std::string gz = *lib::text::Gzip(Sample(20000));
  std::string damaged = gz;
  // Flipping bits in the middle leaves the header and the length intact. No reason is compared for
  // this stream below, as the damage may show up while inflating or only at the checksum.
  damaged[gz.size() / 2] ^= 0x55;
  damaged[gz.size() / 2 + 1] ^= 0x55;
  // A gzip stream ends with a 4-byte checksum and a 4-byte length, so cutting 4 bytes loses only
  // the length; all the compressed data is still there.
  const std::pair<std::string, std::string> cases[] = {
      {gz.substr(0, gz.size() - 4), "cut short"},
      {gz + "x", "bytes after the end"},
  };
  auto none = [](std::string_view) { return true; };
  for (const auto& [stream, why] : cases) {
    auto read = lib::text::GunzipPieces(stream, 1 << 20, none);
    ASSERT_FALSE(read) << why;
    EXPECT_EQ(read.error().reason, why);
  }
  EXPECT_FALSE(lib::text::GunzipPieces(damaged, 1 << 20, none));
  // The limit counts inflated bytes: the sample has 20000, so 1000 is passed although the stream
  // itself is intact.
  auto large = lib::text::GunzipPieces(gz, 1000, none);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().reason, "larger than 1000 bytes inflated");
  // A callback that returns false ends the reading, and that is reported as an error too.
  auto stopped = lib::text::GunzipPieces(gz, 1 << 20, [](std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().reason, "stopped");
}

}  // namespace
