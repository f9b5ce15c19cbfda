#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <climits>
#include <exception>
#include <expected>
#include <vector>

#include "lib/http/tls.h"

namespace lib::http {

namespace {

namespace ssl = boost::asio::ssl;

// ECDHE key exchange with AEAD ciphers only, for TLS 1.2 (TLS 1.3 has
// nothing weaker); the client's order wins, as every one is strong.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr unsigned char kSessionContext[] = "lib::http";
constexpr long kSessionCacheSize = 1024;  // about 1 KiB each
constexpr long kSessionLifetime = 24 * 60 * 60;

struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;

// A key under a passphrase is refused, never asked for on a terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

std::unique_ptr<BIO, FreeBio> Memory(std::string_view pem) {
  if (pem.size() > INT_MAX) return nullptr;
  return std::unique_ptr<BIO, FreeBio>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Every certificate in pem, in order; other PEM blocks are passed over.
std::vector<X509Ptr> ReadCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  auto bio = Memory(pem);
  while (bio) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (x == nullptr) break;
    out.emplace_back(x);
  }
  ERR_clear_error();
  return out;
}

KeyPtr ReadKey(std::string_view pem) {
  auto bio = Memory(pem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

// OpenSSL's reason for the last failure, its queue emptied.
std::string LastError() {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e == 0 ? nullptr : ERR_reason_error_string(e);
  ERR_clear_error();
  return reason == nullptr ? "unknown error" : reason;
}

std::string Sha256Fingerprint(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(x, EVP_sha256(), md, &n) != 1) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The protocol versions, ciphers, groups and session cache every context has.
bool Configure(SSL_CTX* c) {
  SSL_CTX_set_security_level(c, 2);
  // A client that closes without close_notify (as browsers do) keeps its
  // session: to OpenSSL that end is otherwise an error, which drops the
  // session from the cache. Requests carry their own length, so a cut is seen.
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                             SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_clear_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Buffers of idle connections given back: memory on a small board.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // Sessions resume from this cache (TLS 1.3 tickets name an entry in it,
  // so no ticket key outlives its sessions).
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, kSessionCacheSize);
  SSL_CTX_set_timeout(c, kSessionLifetime);
  return SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(c, kTls12Ciphers) == 1 &&
         SSL_CTX_set_ciphersuites(c, kTls13Suites) == 1 &&
         SSL_CTX_set1_groups_list(c, kGroups) == 1 &&
         SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1) == 1;
}

// The server's certificate, its chain and its key into c.
std::string Install(SSL_CTX* c, const std::vector<X509Ptr>& certs, EVP_PKEY* key) {
  if (SSL_CTX_use_certificate(c, certs[0].get()) != 1) return "certificate is refused: " + LastError();
  for (size_t i = 1; i < certs.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, certs[i].get()) != 1) return "chain is refused: " + LastError();
  }
  if (SSL_CTX_use_PrivateKey(c, key) != 1 || SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return "certificate and key do not match";
  }
  return "";
}

std::expected<std::shared_ptr<ssl::context>, std::string> MakeContext(
    const std::vector<X509Ptr>& certs, EVP_PKEY* key) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("no TLS context: ") + e.what());
  }
  if (!Configure(ctx->native_handle())) return std::unexpected("TLS settings refused: " + LastError());
  std::string err = Install(ctx->native_handle(), certs, key);
  if (!err.empty()) return std::unexpected(err);
  return ctx;
}

}  // namespace

std::string TlsCredentials::Use(std::string_view certPem, std::string_view keyPem) {
  auto certs = ReadCertificates(certPem);
  if (certs.empty()) return "certificate does not parse";
  KeyPtr key = ReadKey(keyPem);
  if (!key) return "key does not parse";
  auto ctx = MakeContext(certs, key.get());
  if (!ctx) return ctx.error();
  std::string fingerprint = Sha256Fingerprint(certs[0].get());
  std::lock_guard lock(mu_);
  context_ = std::move(*ctx);
  fingerprint_ = std::move(fingerprint);
  return "";
}

bool TlsCredentials::Ready() const {
  std::lock_guard lock(mu_);
  return context_ != nullptr;
}

std::string TlsCredentials::Fingerprint() const {
  std::lock_guard lock(mu_);
  return fingerprint_;
}

std::shared_ptr<ssl::context> TlsCredentials::Context() const {
  std::lock_guard lock(mu_);
  return context_;
}

std::string CertificateFingerprint(std::string_view certPem) {
  auto certs = ReadCertificates(certPem);
  return certs.empty() ? "" : Sha256Fingerprint(certs[0].get());
}

}  // namespace lib::http
