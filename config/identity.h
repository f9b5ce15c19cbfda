// Identities and keys of new endpoint records: the 20-character identifier
// (creation second, machine bytes, process bytes, counter; base32 with the
// alphabet "0123456789abcdefghijklmnopqrstuv"), X25519 key pairs as base64
// text, and the two constructors of new records.
#pragma once
#include <cstddef>
#include <expected>
#include <string>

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
std::expected<KeyPair, std::string> NewKeyPair();

// The public key text of a private key text; fails unless it is 32 bytes of base64.
std::expected<std::string, std::string> PublicKeyOf(const std::string& privateKey);

// A new server record / client peer record with their defaults. Nothing saved.
std::expected<WgPeer, std::string> NewWgSelf();
std::expected<WgPeer, std::string> NewWgPeer();

// The source of key bytes; returns false on failure. Replaceable by tests.
using RandomSource = bool (*)(unsigned char* out, size_t size);
void SetRandomSource(RandomSource source);  // nullptr restores the system's

}  // namespace config
