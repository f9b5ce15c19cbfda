// QR codes as PNG images: a text encoded at error-correction level M in the
// smallest symbol that holds it, drawn black on white into a square image of
// whole-pixel modules, centred.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace lib::qr {

// The symbol's modules, row by row, true for dark; width modules per row.
struct Symbol {
  int width = 0;
  std::string dark;  // width * width bytes, 1 for a dark module, 0 for light
};

// The QR symbol of text at level M, smallest version. Fails (with a short
// reason) when the text is longer than the largest symbol holds.
lib::Result<Symbol> Encode(std::string_view text);

// The PNG of a symbol drawn into size x size pixels with a light border of
// quietZone modules: each module is size / (width + 2 * quietZone) pixels
// (the remainder dropped) and the whole is centred. Fails when a module would
// be smaller than a pixel.
lib::Result<std::string> DrawPng(const Symbol& symbol, int size, int quietZone);

// Encode, then DrawPng.
lib::Result<std::string> PngOf(std::string_view text, int size, int quietZone);

}  // namespace lib::qr
