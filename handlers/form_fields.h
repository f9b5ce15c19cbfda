// Form values as the pages store them: one-line fields without control
// characters (so no typed value can become a second line of a configuration
// text), and the key fields of the server and peer forms checked and
// completed into a key pair.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "config/identity.h"
#include "lib/http/message.h"

namespace handlers {

// A one-line field of the posted body: bytes below 0x20 and 0x7F removed,
// then white space trimmed at both ends. Multi-line fields (PostUp, PreDown)
// are read with PostFormValue as they are.
std::string OneLineField(const lib::http::Request& r, std::string_view name);

// Whether text is a WireGuard key: 44 characters of standard base64 that
// decode to 32 bytes.
bool IsWgKey(std::string_view text);

// The key pair a form stores from its trimmed "privatekey" and "publickey"
// values: both empty gives a new pair; only the public key empty gives the
// private key with its derived public key; otherwise both are kept as typed,
// without comparing them (a public key alone, for a device that keeps its
// own private key, is kept too). A typed value that is not a WireGuard key is
// refused with a short message for the page.
std::expected<config::KeyPair, std::string> FormKeys(const std::string& privateKey,
                                                     const std::string& publicKey);

}  // namespace handlers
