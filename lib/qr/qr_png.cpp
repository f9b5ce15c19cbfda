#include "lib/qr/qr_png.h"

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "lib/qr/qrencode_library.h"

namespace lib::qr {

namespace {

void AppendBigEndian(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A PNG chunk: length, type, data, and the CRC-32 of type and data.
void AppendChunk(std::string& out, const char (&type)[5], std::string_view data) {
  AppendBigEndian(out, static_cast<uint32_t>(data.size()));
  size_t typeAt = out.size();
  out.append(type, 4);
  out.append(data);
  auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(out.data() + typeAt), static_cast<uInt>(4 + data.size()));
  AppendBigEndian(out, static_cast<uint32_t>(crc));
}

// rows (each a filter byte, 0 for none, then the row's pixels) as a zlib
// stream. Rows of whole modules repeat: the fastest compression with a small
// window packs them as well as the default does, in a fifth of the time and memory.
lib::Result<std::string> Compressed(std::string_view rows) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 12, 5, Z_DEFAULT_STRATEGY) != Z_OK) {
    return lib::Fail("the PNG image could not be written");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(rows.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rows.data()));
  z.avail_in = static_cast<uInt>(rows.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return lib::Fail("the PNG image could not be written");
  return out;
}

// A size x size image of 1-bit grey pixels (1 for white) from its rows,
// each a filter byte and then the row's pixels, eight to a byte.
lib::Result<std::string> GrayPng(std::string_view rows, int size) {
  auto idat = Compressed(rows);
  if (!idat) return lib::Fail(idat.error());
  std::string header;
  AppendBigEndian(header, static_cast<uint32_t>(size));
  AppendBigEndian(header, static_cast<uint32_t>(size));
  // 1 bit per pixel, grey, deflate, adaptive filters (each row says its own), no interlace.
  header.append({'\x01', '\x00', '\x00', '\x00', '\x00'});
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out.reserve(out.size() + 3 * 12 + header.size() + idat->size());
  AppendChunk(out, "IHDR", header);
  AppendChunk(out, "IDAT", *idat);
  AppendChunk(out, "IEND", {});
  return out;
}

}  // namespace

lib::Result<Symbol> Encode(std::string_view text) {
  // Mixed modes (numeric, alphanumeric, bytes) give the smallest symbol; a
  // text holding a NUL byte cannot be handed over as a C string and goes as bytes.
  auto qr = Qrencode();
  if (!qr) return lib::Fail(qr.error());
  const QrencodeFunctions& f = **qr;
  errno = 0;
  std::unique_ptr<QRcode, decltype(f.free)> code(nullptr, f.free);
  if (text.find('\0') == std::string_view::npos) {
    std::string s(text);
    code.reset(f.encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(f.encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                            QR_ECLEVEL_M));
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
  size_t line = 1 + (static_cast<size_t>(size) + 7) / 8;  // the filter byte, then the pixels
  // One bit per pixel, 1 for white; start all white, then clear the dark
  // modules. Each row begins with its filter byte: 0, none.
  std::string rows(line * size, '\xFF');
  for (size_t at = 0; at < rows.size(); at += line) rows[at] = 0;
  for (int y = 0; y < symbol.width; ++y) {
    for (int x = 0; x < symbol.width; ++x) {
      if (!symbol.dark[static_cast<size_t>(y) * symbol.width + x]) continue;
      for (int dy = 0; dy < px; ++dy) {
        char* row = rows.data() + line * (origin + y * px + dy) + 1;
        for (int dx = 0; dx < px; ++dx) {
          int col = origin + x * px + dx;
          row[col / 8] = static_cast<char>(row[col / 8] & ~(0x80 >> (col % 8)));
        }
      }
    }
  }
  return GrayPng(rows, size);
}

lib::Result<std::string> PngOf(std::string_view text, int size, int quietZone) {
  auto symbol = Encode(text);
  if (!symbol) return lib::Fail(symbol.error());
  return DrawPng(*symbol, size, quietZone);
}

}  // namespace lib::qr
