#include "handlers/form_fields.h"

#include "lib/text/text.h"

namespace handlers {

std::string OneLineField(const lib::http::Request& r, std::string_view name) {
  std::string clean = lib::text::StripControl(r.PostFormValue(name));
  return std::string(lib::text::TrimSpace(clean));
}

bool IsWgKey(std::string_view text) {
  if (text.size() != 44 || text.back() != '=') return false;
  auto raw = config::Base64Decode(std::string(text));
  if (!raw || raw->size() != 32) return false;
  // Only the canonical text: the padding bits of the last character are zero.
  return config::Base64(reinterpret_cast<const unsigned char*>(raw->data()), raw->size()) == text;
}

std::expected<config::KeyPair, std::string> FormKeys(const std::string& privateKey,
                                                     const std::string& publicKey) {
  if (privateKey.empty() && publicKey.empty()) return config::NewKeyPair();
  if (!privateKey.empty() && !IsWgKey(privateKey)) {
    return std::unexpected("The private key is not a WireGuard key (44 characters of base64).");
  }
  if (!publicKey.empty() && !IsWgKey(publicKey)) {
    return std::unexpected("The public key is not a WireGuard key (44 characters of base64).");
  }
  if (publicKey.empty()) {
    auto derived = config::PublicKeyOf(privateKey);
    if (!derived) return std::unexpected(derived.error());
    return config::KeyPair{privateKey, *derived};
  }
  return config::KeyPair{privateKey, publicKey};
}

}  // namespace handlers
