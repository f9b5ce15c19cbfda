// libqrencode loaded at the first QR code, not at start: a console that never
// draws one never maps it. Its three functions are reached through the table
// this gives; a library that cannot be loaded is an error value for the one
// request that wanted a code, never a stopped process.
#pragma once
#include <qrencode.h>

#include "lib/error/error.h"

namespace lib::qr {

struct QrencodeFunctions {
  decltype(&::QRcode_encodeString) encodeString = nullptr;
  decltype(&::QRcode_encodeData) encodeData = nullptr;
  decltype(&::QRcode_free) free = nullptr;
};

// The system's libqrencode, loaded by the first call; every later call gives
// the same table, or the same reason ("the QR code library cannot be loaded:
// libqrencode.so.4: cannot open shared object file: ...").
lib::Result<const QrencodeFunctions*> Qrencode();

// The functions of the library in file (a name the loader searches for, or a
// path), loaded now and never unloaded; why not. Qrencode() calls it once
// with the system's library.
lib::Result<QrencodeFunctions> LoadQrencode(const char* file);

}  // namespace lib::qr
