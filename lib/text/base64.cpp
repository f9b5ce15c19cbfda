/*
 * Converts bytes to base64 text and back through libsodium, with one helper choosing the variant
 * so that both directions agree on alphabet and padding.
 */
#include "lib/text/base64.h"

#include <sodium.h>

#include <cstring>

namespace lib::text {
namespace {

int Variant(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Standard ? sodium_base64_VARIANT_ORIGINAL
                                              : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

}  // namespace

std::string Base64(std::string_view bytes, Base64Alphabet alphabet) {
  // The encoded length includes the terminating NUL: 3 bytes need a buffer of 5 for 4 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), Variant(alphabet)), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), Variant(alphabet));
  out.resize(std::strlen(out.c_str()));  // up to the terminating NUL
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  // With no end pointer passed, libsodium fails unless the whole text was consumed, so trailing
  // characters give nullopt.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, Variant(alphabet)) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace lib::text
