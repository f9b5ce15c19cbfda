// Gzip streams made and read piece by piece, so that neither side holds the
// whole uncompressed text: a writer fed in pieces (or a text compressed at
// once), and a reader that hands each piece it inflates to a callback. The
// gzip trailer's CRC-32 and length are checked, so a damaged or cut stream is
// an error, never a short text.
#pragma once
#include <zlib.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace lib::text {

// How hard and with how much memory a stream is compressed: zlib's level,
// window (9 to 15 bits: 2^bits bytes looked back) and memory level (1 to 9).
struct GzipOptions {
  int level = Z_BEST_SPEED;
  int windowBits = 15;
  int memLevel = 8;
};

class GzipWriter {
 public:
  explicit GzipWriter(GzipOptions options = {});
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Compresses data onto the stream; false once anything failed.
  bool Write(std::string_view data);
  // The whole gzip stream, or why it could not be made.
  lib::Result<std::string> Finish();

 private:
  bool Deflate(std::string_view data, int flush);
  z_stream z_{};
  bool ok_ = false;
  std::string out_;
};

// data as one gzip stream, or why it could not be made.
lib::Result<std::string> Gzip(std::string_view data, GzipOptions options = {});

// Inflates the gzip stream gz, handing each piece of its text to piece in
// order (a false answer stops the reading, and the error is the callback's
// own: "stopped"). Fails when the stream is damaged, cut short, followed by
// other bytes, or inflates to more than maxText bytes.
lib::Result<void> GunzipPieces(std::string_view gz, size_t maxText,
                               const std::function<bool(std::string_view)>& piece);

// Whether data begins as a gzip stream does.
bool LooksGzipped(std::string_view data);

}  // namespace lib::text
