// The HTTPS listener over loopback, with certificates made for each run: a
// request over TLS is answered and marked so, only TLS 1.2 and 1.3 with
// strong ciphers and the chosen groups are spoken, sessions resume and
// renegotiation is refused; a handshake is held to the first-byte and header
// deadlines and to the connection caps; the pair in use is swapped for new
// handshakes while open connections keep theirs, and a bad pair is refused
// with the old one kept.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/tls.h"
#include "lib/x509/x509.h"
#include "tests/support/free_port.h"
#include "tests/support/tls_client.h"

namespace {

using testing_support::DialFrom;
using testing_support::MakePemPair;
using testing_support::PemPair;
using testing_support::TlsClient;
using testing_support::TlsClientOptions;
using namespace std::chrono_literals;

// The servers these tests start run on detached threads to the end of the
// process, so OpenSSL must not free its shared state at exit under their
// connections (the console itself ends with _exit, which never does). Called
// before anything else in the process uses OpenSSL.
void KeepOpenSslToExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { KeepOpenSslToExit(); }
  void SetUp() override {
    pair_ = MakePemPair("first");
    ASSERT_TRUE(creds_->Use(pair_.cert, pair_.key));
  }
  void Start(lib::http::ServerOptions options = {}) {
    port_ = testing_support::FreePort();
    lib::http::Handler h = [](lib::http::ResponseWriter& w, lib::http::Request& r) {
      w.Write(std::string(r.tls ? "tls " : "plain ") + r.path);
    };
    std::thread([h, options, creds = creds_, port = port_] {
      lib::http::ListenAndServeTls("127.0.0.1:" + std::to_string(port), h, creds, options);
    }).detach();
    for (int i = 0; i < 200; ++i) {
      // One whole exchange: the server has let go of this connection's slot
      // before it closes, so the caps start from nothing.
      TlsClient probe(port_, pair_.cert);
      if (probe.ok()) {
        probe.Send("GET /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        probe.ReadsEnd();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the server never listened";
  }
  static lib::http::ServerOptions Short() {
    lib::http::ServerOptions o;
    o.firstByteTimeout = 300ms;
    o.idleTimeout = 300ms;
    o.headerTimeout = 200ms;
    return o;
  }

  std::shared_ptr<lib::http::TlsCredentials> creds_ = std::make_shared<lib::http::TlsCredentials>();
  PemPair pair_;
  unsigned short port_ = 0;
};

bool Answered(const std::string& response, const std::string& body) {
  return response.starts_with("HTTP/1.1 200 OK") && response.ends_with(body);
}

// Served over TLS and verified against the certificate, kept alive, and two
// requests sent at once are both answered: the second waits inside TLS, not
// on the socket.
TEST_F(TlsServerTest, RequestsOverTlsAreAnsweredAndMarkedTls) {
  Start();
  TlsClient c(port_, pair_.cert);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(c.Verified());
  EXPECT_TRUE(Answered(c.Get("/a"), "tls /a"));
  EXPECT_TRUE(Answered(c.Get("/b"), "tls /b"));
  ASSERT_TRUE(c.Send("GET /c HTTP/1.1\r\nHost: x\r\n\r\nGET /d HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(Answered(c.ReadResponse(), "tls /c"));
  EXPECT_TRUE(Answered(c.ReadResponse(), "tls /d"));
}

// What curl makes of it, with the certificate as its only authority.
TEST_F(TlsServerTest, CurlWithTheCertificateAsAuthorityGetsThePage) {
  Start();
  auto dir = std::filesystem::temp_directory_path() / ("tls-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << pair_.cert;
  std::string cmd = "curl -sS --max-time 20 --cacert " + (dir / "cert.pem").string() + " https://127.0.0.1:" +
                    std::to_string(port_) + "/page 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "tls /page");
}

TEST_F(TlsServerTest, OnlyTls12And13WithStrongCiphersAndTheChosenGroupsAreSpoken) {
  Start();
  struct Case {
    const char* name;
    TlsClientOptions o;
    bool accepted;
  } cases[] = {
      {"TLS 1.0", {.minVersion = TLS1_VERSION, .maxVersion = TLS1_VERSION}, false},
      {"TLS 1.1", {.minVersion = TLS1_1_VERSION, .maxVersion = TLS1_1_VERSION}, false},
      {"TLS 1.2", {.minVersion = TLS1_2_VERSION, .maxVersion = TLS1_2_VERSION}, true},
      {"TLS 1.3", {.minVersion = TLS1_3_VERSION, .maxVersion = TLS1_3_VERSION}, true},
      {"TLS 1.2 CBC", {.maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"},
       false},
      {"TLS 1.2 no forward secrecy", {.maxVersion = TLS1_2_VERSION, .ciphers = "AES128-GCM-SHA256:AES256-GCM-SHA384"},
       false},
      {"TLS 1.2 ChaCha20", {.maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
      {"TLS 1.3 ChaCha20", {.minVersion = TLS1_3_VERSION, .suites = "TLS_CHACHA20_POLY1305_SHA256"}, true},
      {"P-384", {.minVersion = TLS1_3_VERSION, .groups = "P-384"}, true},
      {"P-521 only", {.minVersion = TLS1_3_VERSION, .groups = "P-521"}, false},
      {"FFDHE only", {.minVersion = TLS1_3_VERSION, .groups = "ffdhe2048"}, false},
  };
  for (const Case& k : cases) {
    TlsClient c(port_, pair_.cert, k.o);
    EXPECT_EQ(c.ok(), k.accepted) << k.name << ": " << c.error();
    if (c.ok()) {
      EXPECT_TRUE(Answered(c.Get("/v"), "tls /v")) << k.name;
    }
  }
}

TEST_F(TlsServerTest, SessionsResumeInBothVersions) {
  Start();
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsClientOptions o{.minVersion = version, .maxVersion = version};
    SSL_SESSION* session = nullptr;
    {
      TlsClient first(port_, pair_.cert, o);
      ASSERT_TRUE(first.ok()) << first.error();
      EXPECT_TRUE(Answered(first.Get("/1"), "tls /1"));  // TLS 1.3 sends its ticket by now
      session = SSL_get1_session(first.ssl());
    }
    o.session = session;
    TlsClient again(port_, pair_.cert, o);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(SSL_session_reused(again.ssl()), 1) << version;
    EXPECT_TRUE(Answered(again.Get("/2"), "tls /2"));
    SSL_SESSION_free(session);
  }
}

// A client's renegotiation is refused; one the server allowed would
// complete inside the server's wait for the next request.
TEST_F(TlsServerTest, RenegotiationIsRefused) {
  Start();
  TlsClient c(port_, pair_.cert, {.maxVersion = TLS1_2_VERSION});
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_EQ(SSL_renegotiate(c.ssl()), 1);
  EXPECT_NE(SSL_do_handshake(c.ssl()), 1);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_NO_RENEGOTIATION);
  ERR_clear_error();
}

// A client that connects and never starts the handshake, or stops in the
// middle of it, is closed at the first-byte or header deadline.
TEST_F(TlsServerTest, AStalledHandshakeIsClosedAtItsDeadline) {
  Start(Short());
  // A ClientHello's record header that promises 512 bytes, then its first few.
  const std::string partHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  for (const std::string& sent : {std::string(), partHello.substr(0, 3), partHello}) {
    int fd = DialFrom(port_);
    ASSERT_GE(fd, 0);
    ssize_t put = sent.empty() ? 0 : ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    ASSERT_EQ(put, static_cast<ssize_t>(sent.size()));
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << sent.size() << " bytes sent: " << (n < 0 ? std::strerror(errno) : "");  // not the time-out
    ::close(fd);
  }
  TlsClient after(port_, pair_.cert);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(Answered(after.Get("/after"), "tls /after"));
}

// Stalled handshakes from one address, far past every cap, leave another
// address served: its share of the slots is all one address gets, and the
// rest are turned away at once.
TEST_F(TlsServerTest, TwoThousandStalledHandshakesFromOneAddressLeaveAnotherServed) {
  lib::http::ServerOptions o;
  o.firstByteTimeout = 60s;  // none goes by itself
  o.headerTimeout = 60s;
  Start(o);
  std::vector<int> stalled;
  const std::string partHello("\x16\x03\x01\x02\x00\x01", 6);
  for (int i = 0; i < 2000; ++i) {
    int fd = DialFrom(port_, "127.0.0.2");
    if (fd < 0) break;
    ::send(fd, partHello.data(), partHello.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  EXPECT_EQ(stalled.size(), 2000u);
  for (const char* path : {"/1", "/2", "/3"}) {
    TlsClient c(port_, pair_.cert, {.from = "127.0.0.3"});
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_TRUE(Answered(c.Get(path), std::string("tls ") + path));
  }
  for (int fd : stalled) ::close(fd);
}

// Twenty addresses holding every slot with connections that never start
// their handshake, or stop in it, do not keep a client out: the oldest of
// them gives way.
TEST_F(TlsServerTest, TwentyAddressesHoldingStalledHandshakesDoNotKeepAClientOut) {
  lib::http::ServerOptions o;
  o.maxConnections = 32;
  o.maxPerSource = 2;
  o.firstByteTimeout = 60s;
  o.headerTimeout = 60s;
  Start(o);
  const std::string partHello("\x16\x03\x01\x02\x00\x01", 6);
  for (bool started : {false, true}) {
    std::vector<int> held;
    for (int a = 2; a <= 21; ++a) {
      std::string from = "127.0.0." + std::to_string(a);
      for (int k = 0; k < 2; ++k) {
        int fd = DialFrom(port_, from.c_str());
        if (started) ::send(fd, partHello.data(), partHello.size(), MSG_NOSIGNAL);
        held.push_back(fd);
      }
    }
    std::this_thread::sleep_for(100ms);  // their bytes have arrived: headers, not idle
    TlsClient c(port_, pair_.cert, {.from = "127.0.0.100"});
    ASSERT_TRUE(c.ok()) << started << ": " << c.error();
    EXPECT_TRUE(Answered(c.Get("/in"), "tls /in")) << started;
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(100ms);
  }
}

// A connection past its address's share is told so by an alert, not left
// hanging or reset.
TEST_F(TlsServerTest, AConnectionOverItsAddressShareReadsAnAlert) {
  lib::http::ServerOptions o;
  o.maxPerSource = 1;
  o.firstByteTimeout = 60s;
  Start(o);
  int holder = DialFrom(port_, "127.0.0.2");
  TlsClient refused(port_, pair_.cert, {.from = "127.0.0.2"});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "tlsv1 alert internal error");
  ::close(holder);
}

std::string OpensslFingerprint(const std::string& certPem) {
  auto path = std::filesystem::temp_directory_path() / ("tls-fp-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << certPem;
  std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in " + path.string();
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) ::pclose(p);
  std::filesystem::remove(path);
  size_t eq = out.find('=');
  return eq == std::string::npos ? out : out.substr(eq + 1, out.find_last_not_of('\n') - eq);
}

TEST(TlsCredentials, TheFingerprintIsOpensslsSha256) {
  PemPair pair = MakePemPair("fp");
  lib::http::TlsCredentials creds;
  EXPECT_EQ(creds.Fingerprint(), "");
  EXPECT_FALSE(creds.Ready());
  ASSERT_TRUE(creds.Use(pair.cert, pair.key));
  EXPECT_TRUE(creds.Ready());
  std::string expected = OpensslFingerprint(pair.cert);
  EXPECT_EQ(expected.size(), 95u) << expected;
  EXPECT_EQ(creds.Fingerprint(), expected);
  EXPECT_EQ(lib::x509::Fingerprint(pair.cert), expected);
  EXPECT_EQ(lib::x509::Fingerprint("not a certificate"), "");
}

// A pair that does not parse or does not match is refused with the reason,
// and the server goes on with the pair it had.
TEST_F(TlsServerTest, ABadPairIsRefusedAndTheOldOneServes) {
  Start();
  std::string before = creds_->Fingerprint();
  PemPair other = MakePemPair("other");
  PemPair locked = MakePemPair("locked", "secret");
  struct Case {
    const char* name;
    std::string cert, key, error;
  } cases[] = {
      {"garbage certificate", "garbage", pair_.key, "the certificate does not parse"},
      {"empty certificate", "", pair_.key, "the certificate does not parse"},
      {"key as certificate", pair_.key, pair_.key, "the certificate does not parse"},
      {"garbage key", pair_.cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "the key does not parse"},
      {"key under a passphrase", locked.cert, locked.key, "the key does not parse"},
      {"another certificate's key", pair_.cert, other.key, "the key is not the certificate's"},
      {"cut short", pair_.cert.substr(0, pair_.cert.size() / 2), pair_.key, "the certificate does not parse"},
  };
  for (const Case& k : cases) {
    auto used = creds_->Use(k.cert, k.key);
    ASSERT_FALSE(used) << k.name;
    EXPECT_EQ(used.error().reason, k.error) << k.name;
    EXPECT_EQ(creds_->Fingerprint(), before) << k.name;
    TlsClient c(port_, pair_.cert);
    ASSERT_TRUE(c.ok()) << k.name << ": " << c.error();
    EXPECT_EQ(c.PeerFingerprint(), before) << k.name;
    EXPECT_TRUE(Answered(c.Get("/still"), "tls /still")) << k.name;
  }
}

// A new pair reaches new handshakes; a connection opened before goes on
// with the old one.
TEST_F(TlsServerTest, ANewPairReachesNewConnectionsWhileAnOpenOneGoesOn) {
  Start();
  TlsClient kept(port_, pair_.cert);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(Answered(kept.Get("/before"), "tls /before"));
  PemPair next = MakePemPair("second");
  ASSERT_TRUE(creds_->Use(next.cert, next.key));
  EXPECT_EQ(creds_->Fingerprint(), lib::x509::Fingerprint(next.cert));
  TlsClient fresh(port_, next.cert);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh.PeerFingerprint(), lib::x509::Fingerprint(next.cert));
  EXPECT_TRUE(Answered(fresh.Get("/new"), "tls /new"));
  EXPECT_FALSE(TlsClient(port_, pair_.cert).ok());  // the old certificate is no longer shown
  EXPECT_TRUE(Answered(kept.Get("/after"), "tls /after"));
}

// Without a pair in use, a connection is closed at once; one put in later serves.
TEST(TlsServer, WithoutAPairConnectionsAreClosedUntilOneIsPutIn) {
  KeepOpenSslToExit();
  auto creds = std::make_shared<lib::http::TlsCredentials>();
  unsigned short port = testing_support::FreePort();
  std::thread([creds, port] {
    lib::http::ListenAndServeTls("127.0.0.1:" + std::to_string(port),
                                 [](lib::http::ResponseWriter& w, lib::http::Request&) { w.Write("x"); }, creds);
  }).detach();
  PemPair pair = MakePemPair("late");
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    TlsClient c(port, pair.cert);
    closed = !c.ok() && c.error() != "cannot connect";
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
  ASSERT_TRUE(creds->Use(pair.cert, pair.key));
  TlsClient c(port, pair.cert);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(Answered(c.Get("/"), "x"));
}

// Bound first, served after: a port another socket holds is known at the
// bind, before any thread serves; a bound socket serves from the first
// connection on, even one that came before serving began.
TEST(BindTcp, SaysAtOnceWhyItCannotListenAndServesWhatItBound) {
  KeepOpenSslToExit();
  testing_support::HeldPort held;
  auto busy = lib::http::BindTcp("127.0.0.1:" + std::to_string(held.port()));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "listen tcp 127.0.0.1:" + std::to_string(held.port()) + ": bind: address already in use");

  unsigned short port = testing_support::FreePort();
  auto bound = lib::http::BindTcp("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(bound.has_value()) << bound.error();
  PemPair pair = MakePemPair("bound");
  auto creds = std::make_shared<lib::http::TlsCredentials>();
  ASSERT_TRUE(creds->Use(pair.cert, pair.key));
  int early = DialFrom(port, "127.0.0.1");  // queued by the kernel before anything accepts
  ASSERT_GE(early, 0);
  ::close(early);
  std::thread([socket = std::make_shared<lib::http::BoundSocket>(std::move(*bound)), creds]() mutable {
    lib::http::ServeTls(std::move(*socket),
                        [](lib::http::ResponseWriter& w, lib::http::Request& r) { w.Write(r.tls ? "tls" : "plain"); },
                        creds);
  }).detach();
  TlsClient c(port, pair.cert);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(Answered(c.Get("/"), "tls"));
}

TEST(ListenAndServeTls, ReturnsWhyItCannotListen) {
  auto creds = std::make_shared<lib::http::TlsCredentials>();
  std::string err = lib::http::ListenAndServeTls("127.0.0.1", {}, creds);
  EXPECT_EQ(err, "listen tcp: address 127.0.0.1: missing port in address");
}

}  // namespace
