// Fuzzes the administrator's own certificate and key files: the input split
// at the first line "--" into the certificate file and the key file, read as
// a pair. Checks that nothing crashes or leaks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/x509/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find("\n--\n");
  std::string_view cert = in.substr(0, cut);
  std::string_view key = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 4);
  (void)lib::x509::ReadPair(cert, key);
  (void)lib::x509::Fingerprint(cert);
  return 0;
}
