// Identities and keys of new endpoint records: the 20-character identifier
// (creation second, machine bytes, process bytes, counter; base32 with the
// alphabet "0123456789abcdefghijklmnopqrstuv"), X25519 key pairs as base64
// text, and the two constructors of new records.
#pragma once
#include <cstddef>
#include <expected>
#include <string>

#include "lib/error/error.h"
#include "config/config.h"

namespace config {

struct KeyPair {
  std::string PrivateKey;  // 44 characters of base64
  std::string PublicKey;
};

// A fresh identifier; identifiers made later sort after earlier ones.
std::string NewID();

// A fresh clamped private key and its public key; fails when the random
// source does, never yielding a predictable key.
lib::Result<KeyPair> NewKeyPair();

// The public key text of a private key text; fails unless it is 32 bytes of base64.
lib::Result<std::string> PublicKeyOf(const std::string& privateKey);

// A fresh unique local IPv6 network, "fdXX:XXXX:XXXX::/64": the fd prefix, a
// random 40-bit global ID (RFC 4193) and subnet 0; fails when the random
// source does.
lib::Result<std::string> NewUniqueLocalNetwork();

// A new server record / client peer record with their defaults. Nothing saved.
lib::Result<WgPeer> NewWgSelf();
lib::Result<WgPeer> NewWgPeer();

// The source of key bytes; returns false on failure. Replaceable by tests.
using RandomSource = bool (*)(unsigned char* out, size_t size);
void SetRandomSource(RandomSource source);  // nullptr restores the system's

}  // namespace config
