// The HTTP server itself over loopback: a handler that throws ends only its
// own connection, a stalled client holds up nobody, and listen failures come
// back as the reason.
#include "lib/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>
#include <thread>

#include "lib/log/log.h"
#include "tests/support/free_port.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using testing_support::FreePort;

// Everything the server sends back for bytes, until it closes.
std::string Exchange(unsigned short port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib::log::SetSink([this](std::string_view e) {
      std::lock_guard lock(mu_);
      log_.append(e);
    });
    port_ = FreePort();
    lib::http::Handler h = [](lib::http::ResponseWriter& w, lib::http::Request& r) {
      if (r.path == "/throw") throw std::runtime_error("boom");
      w.Write("ok " + r.path);
    };
    std::thread([h, port = port_] { lib::http::ListenAndServe("127.0.0.1:" + std::to_string(port), h); })
        .detach();
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the server never listened";
  }
  void TearDown() override { lib::log::SetSink(nullptr); }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  unsigned short port_ = 0;
  std::mutex mu_;
  std::string log_;
};

TEST_F(ServerTest, AThrowingHandlerEndsOnlyItsConnection) {
  EXPECT_EQ(Exchange(port_, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_NE(Log().find("http: panic serving 127.0.0.1:"), std::string::npos) << Log();
  EXPECT_NE(Log().find(": boom"), std::string::npos) << Log();
  std::string ok = Exchange(port_, "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK")) << ok;
  EXPECT_TRUE(ok.ends_with("ok /after")) << ok;
}

TEST_F(ServerTest, AStalledClientHoldsUpNobody) {
  asio::io_context io;
  tcp::socket stalled(io);
  stalled.connect({asio::ip::make_address("127.0.0.1"), port_});
  asio::write(stalled, asio::buffer(std::string("GET /half HTTP/1.1\r\nHost:")));
  std::string ok = Exchange(port_, "HEAD /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK")) << ok;
  EXPECT_NE(ok.find("Content-Length: 9\r\n"), std::string::npos) << ok;  // "ok /other", not sent
  EXPECT_TRUE(ok.ends_with("\r\n\r\n")) << ok;
}

TEST(ListenAndServe, ReturnsWhyItCannotListen) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::pair<std::string, std::string> cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http-ish", "listen tcp: lookup 127.0.0.1: "},
      {"192.0.2.1:8000", "listen tcp 192.0.2.1:8000: bind: cannot assign requested address"},
  };
  for (const auto& [dest, want] : cases) {
    std::string err = lib::http::ListenAndServe(dest, [](auto&, auto&) {});
    EXPECT_TRUE(err.starts_with(want)) << dest << ": " << err;
  }
  ::close(fd);
}

}  // namespace
