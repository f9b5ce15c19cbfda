// Fuzzes the share links' state file decoder. Checks that nothing crashes and
// that links decoded encode to a text that decodes to the same links.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "access/share_links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto links = gate::DecodeShareLinks(in);
  if (!links) return 0;
  auto again = gate::DecodeShareLinks(gate::EncodeShareLinks(*links));
  if (!again || *again != *links) std::abort();
  return 0;
}
