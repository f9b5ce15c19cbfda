// TLS for tests and benchmarks, on OpenSSL: a self-signed ECDSA P-256
// certificate and key made in memory (none is kept in the repository), and a
// blocking loopback client that speaks the protocol versions, ciphers and
// groups a test asks for, checks the server's certificate against a trusted
// one, and sends requests. Every wait has a 20 s receive time-out, so a
// server that never answers fails a test instead of hanging it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tests/support/dial.h"

namespace testing_support {

struct PemPair {
  std::string cert, key;
};

inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A certificate for cn, valid for a day, naming 127.0.0.1 and localhost;
// with passphrase, its key is written encrypted under it.
inline PemPair MakePemPair(const std::string& cn, const char* passphrase = nullptr) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  PemPair out;
  BIO* c = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, x);
  out.cert = BioText(c);
  BIO* k = BIO_new(BIO_s_mem());
  if (passphrase == nullptr) {
    PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(k, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>(passphrase));
  }
  out.key = BioText(k);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}


struct TlsClientOptions {
  int minVersion = 0, maxVersion = 0;  // TLS1_2_VERSION...; 0 leaves OpenSSL's
  const char* ciphers = nullptr;       // TLS 1.2 and lower
  const char* suites = nullptr;        // TLS 1.3
  const char* groups = nullptr;
  SSL_SESSION* session = nullptr;  // offered for resumption
  const char* from = "127.0.0.1";
};

class TlsClient {
 public:
  // Connects and completes the handshake, trusting trustedCert only; see
  // ok() and error().
  TlsClient(unsigned short port, const std::string& trustedCert, TlsClientOptions o = {}) {
    // OpenSSL writes to the socket with write(): a server that closed first
    // must fail the write, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Old versions and ciphers offered when asked for: it is the server that must refuse them.
    SSL_CTX_set_security_level(ctx_, 0);
    if (o.minVersion) SSL_CTX_set_min_proto_version(ctx_, o.minVersion);
    if (o.maxVersion) SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
    SSL_CTX_set_cipher_list(ctx_, o.ciphers ? o.ciphers : "ALL:@SECLEVEL=0");
    if (o.suites) SSL_CTX_set_ciphersuites(ctx_, o.suites);
    if (o.groups) SSL_CTX_set1_groups_list(ctx_, o.groups);
    Trust(trustedCert);
    fd_ = DialFrom(port, o.from);
    if (fd_ < 0) {
      error_ = "cannot connect";
      return;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (o.session) SSL_set_session(ssl_, o.session);
    if (SSL_connect(ssl_) == 1) {
      ok_ = true;
    } else {
      error_ = Reason();
    }
  }
  ~TlsClient() {
    // close_notify: a session ended without it is no longer resumable.
    if (ok_) SSL_shutdown(ssl_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  SSL* ssl() { return ssl_; }
  int fd() const { return fd_; }
  bool Verified() const { return ok_ && SSL_get_verify_result(ssl_) == X509_V_OK; }

  // Sends bytes as they are; false when they could not go.
  bool Send(const std::string& bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }
  // One response: its header and a body of its Content-Length; "" when the
  // connection ended first.
  std::string ReadResponse() {
    for (;;) {
      size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t want = end + 4 + ContentLength(in_.substr(0, end));
        if (in_.size() >= want) {
          std::string out = in_.substr(0, want);
          in_.erase(0, want);
          return out;
        }
      }
      if (!ReadMore()) return "";
    }
  }
  // GET path, kept alive.
  std::string Get(const std::string& path) {
    if (!Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return "";
    return ReadResponse();
  }
  // Reads until the server ends the connection: true when it did, false
  // when the receive time-out passed first.
  bool ReadsEnd() {
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) continue;
      int err = SSL_get_error(ssl_, n);
      bool late = err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
      ERR_clear_error();
      return !late;
    }
  }
  // The SHA-256 fingerprint of the server's certificate, colon-separated hex.
  std::string PeerFingerprint() const {
    X509* x = SSL_get0_peer_certificate(ssl_);
    if (x == nullptr) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < n; ++i) {
      if (i) out += ':';
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  void Trust(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (x != nullptr) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), x);
      X509_free(x);
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  bool ReadMore() {
    char buf[4096];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  static size_t ContentLength(const std::string& header) {
    size_t at = header.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(header.substr(at + 16));
  }
  static std::string Reason() {
    unsigned long e = ERR_peek_last_error();
    std::string out = e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown" : "no TLS error";
    ERR_clear_error();
    return out;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::string error_;
  std::string in_;
};

}  // namespace testing_support
