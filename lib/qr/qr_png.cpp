#include "lib/qr/qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <memory>
#include <vector>

namespace lib::qr {

namespace {

struct QRcodeFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void NoFlush(png_structp) {}

// Writes a 1-bit grey image of prepared rows; false when libpng failed. Only
// plain values live in this frame, since libpng leaves it by longjmp.
bool WriteRows(std::string* out, png_bytep* rows, int size) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, out, AppendToString, NoFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Rows of whole modules repeat: the fastest compression with a small window
  // packs them as well as the default does, in a fifth of the time and memory.
  png_set_compression_level(png, 1);
  png_set_compression_window_bits(png, 12);
  png_set_compression_mem_level(png, 5);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

lib::Result<Symbol> Encode(std::string_view text) {
  // Mixed modes (numeric, alphanumeric, bytes) give the smallest symbol; a
  // text holding a NUL byte cannot be handed over as a C string and goes as bytes.
  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> code;
  if (text.find('\0') == std::string_view::npos) {
    std::string s(text);
    code.reset(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(text.size()),
                                 reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  }
  if (!code) {
    if (errno == ERANGE) return lib::Fail("the text is too long for a QR code");
    return lib::Fail("the QR code could not be made");
  }
  Symbol s;
  s.width = code->width;
  s.dark.resize(static_cast<size_t>(s.width) * s.width);
  for (size_t i = 0; i < s.dark.size(); ++i) s.dark[i] = static_cast<char>(code->data[i] & 1);
  return s;
}

lib::Result<std::string> DrawPng(const Symbol& symbol, int size, int quietZone) {
  int modules = symbol.width + 2 * quietZone;
  if (symbol.width <= 0 || size <= 0 || quietZone < 0 || modules > size) {
    return lib::Fail("the QR code does not fit the image");
  }
  int px = size / modules;
  int origin = (size - px * modules) / 2 + quietZone * px;  // first pixel of the symbol
  size_t stride = (static_cast<size_t>(size) + 7) / 8;
  // One bit per pixel, 1 for white; start all white, then clear the dark modules.
  std::vector<png_byte> image(stride * size, 0xFF);
  for (int y = 0; y < symbol.width; ++y) {
    for (int x = 0; x < symbol.width; ++x) {
      if (!symbol.dark[static_cast<size_t>(y) * symbol.width + x]) continue;
      for (int dy = 0; dy < px; ++dy) {
        png_byte* row = image.data() + stride * (origin + y * px + dy);
        for (int dx = 0; dx < px; ++dx) {
          int col = origin + x * px + dx;
          row[col / 8] &= static_cast<png_byte>(~(0x80 >> (col % 8)));
        }
      }
    }
  }
  std::vector<png_bytep> rows(size);
  for (int y = 0; y < size; ++y) rows[y] = image.data() + stride * y;
  std::string out;
  out.reserve(4096);
  if (!WriteRows(&out, rows.data(), size)) return lib::Fail("the PNG image could not be written");
  return out;
}

lib::Result<std::string> PngOf(std::string_view text, int size, int quietZone) {
  auto symbol = Encode(text);
  if (!symbol) return lib::Fail(symbol.error());
  return DrawPng(*symbol, size, quietZone);
}

}  // namespace lib::qr
