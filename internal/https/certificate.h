// The X.509 side of the console's HTTPS certificate, over OpenSSL's libcrypto:
// the one form of the names a certificate is compared by, making a
// self-signed ECDSA P-256 certificate for a set of names, checking that a
// pair can be served, and reading back a certificate's names and validity
// (reading PEM, fingerprints and pair checks are lib/x509's). Nothing here
// touches a file; no time_t crosses into the library (the armhf build's
// time_t is wider than the system library's).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace https {

// A certificate and its private key, both PEM text.
struct CertPair {
  std::string certPem;
  std::string keyPem;
};

// names in one form each: IP literals as net::CanonicalAddress gives them
// ("fe80::1", no brackets, no zone), host names lower-cased without a
// trailing dot; text that is neither (spaces, an empty label, over 253 bytes)
// dropped; sorted, no repeats. This is the set a certificate is compared by.
std::vector<std::string> CanonicalNames(const std::vector<std::string>& names);

// A self-signed X.509 v3 certificate for the key in keyPem when it parses,
// else for a new P-256 key: a random serial, SHA-256 signature, valid from an
// hour ago for ten years, CA:FALSE, digitalSignature, serverAuth, the
// subject's common name commonName and one subject alternative name per name
// (an IP address for an IP literal, a DNS name otherwise). The error says
// which step failed.
lib::Result<CertPair> MakeSelfSignedCert(const std::vector<std::string>& names, std::string_view commonName,
                                         std::string_view keyPem = {});

// Whether pair can be served, or why not, as lib::x509::ReadPair says it
// ("the certificate does not parse", "the key does not parse", "the key is
// not the certificate's").
lib::Result<void> CheckCertPair(const CertPair& pair);

// The certificate's subject alternative names (DNS names and IP addresses) in
// the form of CanonicalNames; nullopt when certPem does not parse.
std::optional<std::vector<std::string>> CertNames(std::string_view certPem);

// Whether the certificate's validity has ended (or it does not parse).
bool CertExpired(std::string_view certPem);

}  // namespace https
