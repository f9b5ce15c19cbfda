// The server page's HTTPS switch against the real binary when the HTTPS port
// is another program's: the answer and the server page say why, the file is
// not left claiming HTTPS (or, when the file named it before, the page shows
// it not listening and why), and once the port is free the switch starts the
// listener without a restart.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/console.h"
#include "tests/support/free_port.h"
#include "tests/support/page_fixture.h"
#include "tests/support/text_file.h"
#include "tests/support/tls_client.h"

namespace {

using testhttp::Console;

// A loopback port held listening by this test, as another program would.
class Occupied {
 public:
  explicit Occupied(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~Occupied() { Free(); }
  Occupied(const Occupied&) = delete;
  Occupied& operator=(const Occupied&) = delete;
  bool ok() const { return ok_; }
  void Free() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool ok_ = false;
};

std::string BusyReason(unsigned short port) {
  return "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
}

// A page over HTTPS on port, trusting the certificate the console made.
std::string OverHttps(const Console& c, unsigned short port, const std::string& path) {
  testing_support::TlsClient tls(port, testing_support::ReadFile(c.Dir() / "tarnvel-https.crt"));
  if (!tls.ok()) return "TLS: " + tls.error();
  return tls.Get(path);
}

TEST(HttpsSwitch, OnABusyPortItSaysWhyAndStoresNothingThenStartsOnceFree) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  Occupied other(8443);
  ASSERT_TRUE(other.ok());
  const std::string before = c.ConfigText();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = c.Post("/server/https", "https=on&action=save", cookie);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_NE(testhttp::ElementText(r.body, "message").find("HTTPS\n  was not turned on: " + BusyReason(8443)),
              std::string::npos)
        << r.body;
    EXPECT_EQ(c.ConfigText(), before);
  }
  auto page = c.Get("/server", cookie);
  EXPECT_NE(testhttp::ElementText(page.body, "https-note").find("HTTPS was not turned on: " + BusyReason(8443)),
            std::string::npos)
      << page.body;

  other.Free();
  auto on = c.Post("/server/https", "https=on&action=save", cookie);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_NE(on.body.find("id=\"https-fingerprint\""), std::string::npos) << on.body;
  EXPECT_EQ(c.ConfigRecord().HttpsListen, "127.0.0.1:8443");
  EXPECT_NE(OverHttps(c, 8443, "/login").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(testhttp::ElementText(c.Get("/server", cookie).body, "https-listening").find("127.0.0.1:8443"),
            std::string::npos);
}

// The file named HttpsListen when the console started on a busy port: the
// page shows HTTPS on but not listening and why, and the switch starts it
// once the port is free.
TEST(HttpsSwitch, AStoredAddressThatCouldNotBindIsShownAndRetried) {
  Console c(testhttp::SetUpConfig("admin", "pw"));  // in the tests' network from here on
  ASSERT_TRUE(c.Running()) << c.Log();
  unsigned short port = testing_support::FreePort();
  Occupied other(port);
  ASSERT_TRUE(other.ok());
  config::Config cfg = c.ConfigRecord();
  cfg.HttpsListen = "127.0.0.1:" + std::to_string(port);
  testing_support::WriteFile(c.Dir() / "tarnvel.json", config::Encode(cfg), 0600);
  c.Restart();
  ASSERT_TRUE(c.Running()) << c.Log();
  EXPECT_NE(c.Log().find("HTTPS not started on 127.0.0.1:" + std::to_string(port) + ": " + BusyReason(port)),
            std::string::npos)
      << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  auto page = c.Get("/server", cookie);
  EXPECT_NE(testhttp::ElementText(page.body, "https-note").find("HTTPS is on but not listening: " + BusyReason(port)),
            std::string::npos)
      << page.body;
  auto again = c.Post("/server/https", "https=on&action=save", cookie);
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("HTTPS is on but not listening: " + BusyReason(port)), std::string::npos) << again.body;

  other.Free();
  auto on = c.Post("/server/https", "https=on&action=save", cookie);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(c.ConfigRecord().HttpsListen, "127.0.0.1:" + std::to_string(port));
  EXPECT_NE(OverHttps(c, port, "/login").find("HTTP/1.1 200"), std::string::npos);
}

// Whether the console's process has OpenSSL mapped.
bool MapsOpenSsl(const Console& c) {
  std::string maps = testing_support::ReadFile("/proc/" + std::to_string(c.Pid()) + "/maps");
  return maps.find("/libssl.so") != std::string::npos || maps.find("/libcrypto.so") != std::string::npos;
}

// A console started with HTTPS off has not loaded OpenSSL after serving its
// pages; the switch loads it and serves HTTPS at once.
TEST(HttpsSwitch, AStartWithHttpsOffLoadsNoTlsUntilTheSwitchTurnsItOn) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_EQ(c.Get("/server", cookie).status, 200);
#ifdef TARNVEL_TLS_LOADED_LATE
  EXPECT_FALSE(MapsOpenSsl(c));
#endif
  auto on = c.Post("/server/https", "https=on&action=save", cookie);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(MapsOpenSsl(c));
  EXPECT_NE(OverHttps(c, 8443, "/login").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(c.ConfigRecord().HttpsListen, "127.0.0.1:8443");
}

}  // namespace
