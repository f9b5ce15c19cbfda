/*
 * Reads PEM text through memory BIOs into owning OpenSSL pointers; parse failures show only as
 * empty or null results, which ReadPair turns into messages.
 */
#include "lib/x509/x509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace lib::x509 {
namespace {

struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, FreeBio>;

// A zero-length passphrase makes decryption fail; with no callback OpenSSL would prompt on the
// terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

BioPtr Memory(std::string_view pem) {
  // The BIO takes an int length and reads pem in place, so pem must outlive it.
  if (pem.size() > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

std::vector<CertPtr> ReadCertificates(std::string_view pem) {
  std::vector<CertPtr> out;
  BioPtr bio = Memory(pem);
  while (bio) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (x == nullptr) break;
    out.emplace_back(x);
  }
  // The read that ends the loop, even at plain end of input, leaves an error in the thread's queue
  // that later OpenSSL calls could trip over.
  ERR_clear_error();
  return out;
}

CertPtr ReadCertificate(std::string_view pem) {
  std::vector<CertPtr> all = ReadCertificates(pem);
  return all.empty() ? nullptr : std::move(all.front());
}

KeyPtr ReadPrivateKey(std::string_view pem) {
  BioPtr bio = Memory(pem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    // High nibble first: 0xAB gives 10, 'A', then 11, 'B'.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Fingerprint(std::string_view certPem) { return Fingerprint(ReadCertificate(certPem).get()); }

lib::Result<Pair> ReadPair(std::string_view certPem, std::string_view keyPem) {
  Pair pair{ReadCertificates(certPem), ReadPrivateKey(keyPem)};
  if (pair.chain.empty()) return lib::Fail("the certificate does not parse");
  if (!pair.key) return lib::Fail("the key does not parse");
  // The key is held against the first certificate, so the order in certPem matters.
  bool match = X509_check_private_key(pair.chain.front().get(), pair.key.get()) == 1;
  ERR_clear_error();
  if (!match) return lib::Fail("the key is not the certificate's");
  return pair;
}

}  // namespace lib::x509
