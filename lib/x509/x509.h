// PEM certificates and private keys over OpenSSL's libcrypto: reading them
// (a key under a passphrase is refused, never asked for), a certificate's
// SHA-256 fingerprint, and reading a certificate chain and its key as a pair
// that belongs together. Shared by the TLS server's credentials and by what
// makes and checks a server's certificate.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace lib::x509 {

struct FreeCert {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, FreeCert>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;

// Every certificate of pem, in order, up to the first block that is none.
std::vector<CertPtr> ReadCertificates(std::string_view pem);
// The first certificate of pem; null when there is none.
CertPtr ReadCertificate(std::string_view pem);
// The private key of pem; null when it does not parse or is encrypted.
KeyPtr ReadPrivateKey(std::string_view pem);

// The SHA-256 fingerprint as `openssl x509 -fingerprint -sha256` prints it:
// upper-case hex pairs joined by colons ("AB:01:...", 32 pairs).
std::string Fingerprint(X509* cert);
// The same of the first certificate of certPem; empty when there is none.
std::string Fingerprint(std::string_view certPem);

// A certificate (the server's first, then any intermediates) and its key.
struct Pair {
  std::vector<CertPtr> chain;
  KeyPtr key;
};
// certPem and keyPem read as a pair, or why they are none: "the certificate
// does not parse", "the key does not parse", "the key is not the
// certificate's".
lib::Result<Pair> ReadPair(std::string_view certPem, std::string_view keyPem);

}  // namespace lib::x509
