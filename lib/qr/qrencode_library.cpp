#include "lib/qr/qrencode_library.h"

#include <dlfcn.h>

#include <string>

namespace lib::qr {
namespace {

constexpr char kLibrary[] = "libqrencode.so.4";

// Why the loader refused file, in its own words (they name the file).
std::unexpected<lib::Error> Refused(const char* file) {
  const char* why = ::dlerror();
  return lib::Fail(std::string("the QR code library cannot be loaded: ") + (why != nullptr ? why : file));
}

}  // namespace

lib::Result<QrencodeFunctions> LoadQrencode(const char* file) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Refused(file);
  constexpr const char* kNames[] = {"QRcode_encodeString", "QRcode_encodeData", "QRcode_free"};
  void* found[3] = {};
  for (int i = 0; i < 3; ++i) {
    found[i] = ::dlsym(handle, kNames[i]);
    if (found[i] == nullptr) {
      auto refused = Refused(file);
      ::dlclose(handle);
      return refused;
    }
  }
  QrencodeFunctions f;
  f.encodeString = reinterpret_cast<decltype(f.encodeString)>(found[0]);
  f.encodeData = reinterpret_cast<decltype(f.encodeData)>(found[1]);
  f.free = reinterpret_cast<decltype(f.free)>(found[2]);
  return f;
}

lib::Result<const QrencodeFunctions*> Qrencode() {
  // Loaded once, by whichever connection thread draws the first code; the
  // table lives as long as the process, since the library is never unloaded.
  static const auto* loaded = new lib::Result<QrencodeFunctions>(LoadQrencode(kLibrary));
  if (!*loaded) return lib::Fail(loaded->error());
  return &**loaded;
}

}  // namespace lib::qr
