/*
 * Compresses and inflates gzip streams with zlib in steps of 64 KiB of output. A GzipWriter
 * collects its compressed bytes in out_ over any number of Write calls, until Finish ends the
 * stream and gives the bytes away; ok_ carries a failure from one call to the next. Reading keeps
 * just one buffer, which is reused for each piece.
 */
#include "lib/text/gzip.h"

namespace lib::text {
namespace {

constexpr int kGzipWrapper = 16;       // added to the window bits: a gzip header and trailer
constexpr int kGzipWindow = 15 + kGzipWrapper;  // the largest window
constexpr size_t kPiece = 64 * 1024;

}  // namespace

GzipWriter::GzipWriter(GzipOptions options) {
  ok_ = deflateInit2(&z_, options.level, Z_DEFLATED, options.windowBits + kGzipWrapper, options.memLevel,
                     Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() { deflateEnd(&z_); }

bool GzipWriter::Deflate(std::string_view data, int flush) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  do {
    // Room for one piece is added at the end, then cut back to what zlib filled, so out_ holds
    // only real output between calls.
    size_t had = out_.size();
    out_.resize(had + kPiece);
    z_.next_out = reinterpret_cast<Bytef*>(out_.data() + had);
    z_.avail_out = static_cast<uInt>(kPiece);
    rc = deflate(&z_, flush);
    out_.resize(had + kPiece - z_.avail_out);
  } while (rc == Z_OK && (z_.avail_in > 0 || (flush == Z_FINISH) || z_.avail_out == 0));
  // Z_BUF_ERROR only means there was nothing left to do, as when the last output exactly filled
  // the buffer. When finishing, only Z_STREAM_END proves that the trailer was written.
  return flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK || rc == Z_BUF_ERROR;
}

bool GzipWriter::Write(std::string_view data) {
  while (ok_ && !data.empty()) {  // avail_in is 32 bits wide
    std::string_view part = data.substr(0, size_t{1} << 30);
    ok_ = Deflate(part, Z_NO_FLUSH);
    data.remove_prefix(part.size());
  }
  return ok_;
}

lib::Result<std::string> GzipWriter::Finish() {
  if (!ok_ || !Deflate({}, Z_FINISH)) return lib::Fail("gzip: cannot compress");
  // Finishing is final: later writes return false and a second Finish fails.
  ok_ = false;
  return std::move(out_);
}

lib::Result<std::string> Gzip(std::string_view data, GzipOptions options) {
  GzipWriter gz(options);
  // The result can be ignored because Finish reports an earlier failure through ok_.
  gz.Write(data);
  return gz.Finish();
}

// Pieces are handed over before the trailer is checked, so on an error the callback may already
// have received text. The view it gets is valid only during the call, as the buffer is
// overwritten.
lib::Result<void> GunzipPieces(std::string_view gz, size_t maxText,
                               const std::function<bool(std::string_view)>& piece) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindow) != Z_OK) return lib::Fail("gzip: cannot inflate");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string buf(kPiece, '\0');
  lib::Result<void> result;
  size_t total = 0;
  for (int rc = Z_OK; rc != Z_STREAM_END;) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    size_t got = buf.size() - z.avail_out;
    total += got;
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // With a fresh output buffer, no progress means the input ran out before the stream's end.
      result = lib::Fail(rc == Z_BUF_ERROR ? "cut short" : "damaged (gzip)");
    } else if (total > maxText) {
      // The limit is tested before the callback, so the piece that crosses it is not handed over.
      result = lib::Fail("larger than " + std::to_string(maxText) + " bytes inflated");
    } else if (got > 0 && !piece(std::string_view(buf.data(), got))) {
      result = lib::Fail("stopped");
    } else if (rc == Z_STREAM_END && z.avail_in > 0) {
      result = lib::Fail("bytes after the end");
    }
    if (!result) break;
  }
  inflateEnd(&z);
  return result;
}

bool LooksGzipped(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

}  // namespace lib::text
