#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <exception>
#include <vector>

#include "lib/http/tls.h"
#include "lib/x509/x509.h"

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

// OpenSSL's reason for the last failure, its queue emptied.
std::string LastError() {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e == 0 ? nullptr : ERR_reason_error_string(e);
  ERR_clear_error();
  return reason == nullptr ? "unknown error" : reason;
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

// The server's certificate, its chain and its key (read as a pair) into c.
lib::Result<void> Install(SSL_CTX* c, const lib::x509::Pair& pair) {
  if (SSL_CTX_use_certificate(c, pair.chain[0].get()) != 1) return lib::Fail("certificate is refused: " + LastError());
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, pair.chain[i].get()) != 1) return lib::Fail("chain is refused: " + LastError());
  }
  if (SSL_CTX_use_PrivateKey(c, pair.key.get()) != 1) return lib::Fail("key is refused: " + LastError());
  return {};
}

lib::Result<std::shared_ptr<ssl::context>> MakeContext(const lib::x509::Pair& pair) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return lib::Fail(std::string("no TLS context: ") + e.what());
  }
  if (!Configure(ctx->native_handle())) return lib::Fail("TLS settings refused: " + LastError());
  if (auto installed = Install(ctx->native_handle(), pair); !installed) return lib::Fail(installed.error());
  return ctx;
}

}  // namespace

lib::Result<void> TlsCredentials::Use(std::string_view certPem, std::string_view keyPem) {
  auto pair = lib::x509::ReadPair(certPem, keyPem);
  if (!pair) return lib::Fail(pair.error());
  auto ctx = MakeContext(*pair);
  if (!ctx) return lib::Fail(ctx.error());
  std::string fingerprint = lib::x509::Fingerprint(pair->chain[0].get());
  std::lock_guard lock(mu_);
  context_ = std::move(*ctx);
  fingerprint_ = std::move(fingerprint);
  return {};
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

}  // namespace lib::http
