// The HTTP server itself over loopback: a handler that throws ends only its
// own connection, a stalled client holds up nobody, listen failures come back
// as the reason, and the deadlines and connection caps hold (set to fractions
// of a second and to a few connections here).
#include "lib/http/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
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
  void SetUp() override { Start({}); }
  void Start(lib::http::ServerOptions options) {
    lib::log::SetSink([this](std::string_view e) {
      std::lock_guard lock(mu_);
      log_.append(e);
    });
    port_ = FreePort();
    lib::http::Handler h = [](lib::http::ResponseWriter& w, lib::http::Request& r) {
      if (r.path == "/throw") throw std::runtime_error("boom");
      if (r.path == "/big") return w.Write(std::string(32 << 20, 'x'));  // more than sockets buffer
      if (r.path == "/size") return w.Write("size " + std::to_string(r.body.size()));
      w.Write("ok " + r.path);
    };
    std::thread([h, options, port = port_] {
      lib::http::ListenAndServe("127.0.0.1:" + std::to_string(port), h, options);
    }).detach();
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (up) {
        // One whole exchange: the server has let go of this connection's
        // slot before it closes, so the caps start from nothing.
        std::string probe = "GET /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL);
        char buf[512];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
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

// A loopback client from the address from; a receive time-out of 20 s makes
// a server that never answers or closes fail the test instead of hanging it.
int Dial(unsigned short port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void Put(int fd, std::string_view bytes) {
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Everything the server sends until it closes (the socket closed too);
// "<no end>" appended when it kept the connection open.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out += "<no end>";
    break;
  }
  ::close(fd);
  return out;
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class BoundedServerTest : public ServerTest {
 protected:
  void SetUp() override {}
  static lib::http::ServerOptions Short() {
    lib::http::ServerOptions o;
    o.idleTimeout = std::chrono::milliseconds(300);
    o.headerTimeout = std::chrono::milliseconds(200);
    o.bodyTimeout = std::chrono::milliseconds(200);
    o.minRate = 1u << 30;  // no allowance for size: the bare deadlines
    return o;
  }
};

TEST_F(BoundedServerTest, LateRequestsAreAnsweredAndClosedAtTheirDeadline) {
  Start(Short());
  struct Case {
    std::string name, bytes;
    std::string dribble;  // then sent a byte every 20 ms, for as long as the server listens
  } cases[] = {
      {"header never completes", "GET /half HTTP/1.1\r\nHost:", ""},
      {"header a byte at a time", "GET /slow HTTP/1.1\r\nX-Pad: ", std::string(500, 'a')},
      {"body shorter than said", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", ""},
      {"chunked body without end",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       std::string(250, '1') + "\r\n" + std::string(250, 'x')},
  };
  for (const Case& c : cases) {
    int fd = Dial(port_);
    Put(fd, c.bytes);
    std::thread dribbler([fd, text = c.dribble] {
      for (char ch : text) {
        if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::shutdown(fd, SHUT_RDWR);
    dribbler.join();
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout")) << c.name << ": " << answer;
  }
}

TEST_F(BoundedServerTest, IdleConnectionsAreClosed) {
  Start(Short());
  int fresh = Dial(port_);
  EXPECT_EQ(ReadToEnd(fresh), "");  // never sent a byte: closed without a word

  int kept = Dial(port_);
  Put(kept, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = ReadToEnd(kept);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with("ok /a")) << answer;  // then the idle kept-alive connection closed
}

TEST_F(BoundedServerTest, UnframedBodyEndsTheConnectionAfterTheAnswer) {
  Start({});
  int fd = Dial(port_);
  Put(fd, "POST /p HTTP/1.1\r\nHost: x\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = ReadToEnd(fd);
  EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << answer;
  EXPECT_TRUE(answer.ends_with("ok /p")) << answer;
}

TEST_F(BoundedServerTest, CapsTurnAwayTheExtraConnectionAndServeTheNextAfterOneCloses) {
  struct Case {
    size_t total, perSource;
    bool otherSourceServed;
  } cases[] = {{2, 10, false}, {10, 2, true}};
  for (const Case& c : cases) {
    lib::http::ServerOptions o;
    o.maxConnections = c.total;
    o.maxPerSource = c.perSource;
    Start(o);
    int first = Dial(port_), second = Dial(port_);
    Put(second, "GET /held HTTP/1.1\r\nHost: x\r\n\r\n");  // both held: one idle, one kept alive

    std::string extra = ReadToEnd(Dial(port_));
    EXPECT_TRUE(extra.empty() || extra.starts_with("HTTP/1.1 503 Service Unavailable")) << extra;
    EXPECT_FALSE(extra.ends_with("<no end>"));
    int fromOther = Dial(port_, "127.0.0.2");
    Put(fromOther, "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string other = ReadToEnd(fromOther);
    EXPECT_EQ(other.ends_with("ok /other"), c.otherSourceServed) << other;
    EXPECT_FALSE(other.ends_with("<no end>"));

    Put(first, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(ReadToEnd(first).ends_with("ok /a"));
    int next = Dial(port_);
    Put(next, "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string served = ReadToEnd(next);
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK") && served.ends_with("ok /next")) << served;
    ::close(second);
  }
}

TEST_F(BoundedServerTest, AResponseNobodyReadsIsDroppedAndItsSlotFreed) {
  lib::http::ServerOptions o = Short();
  o.writeTimeout = std::chrono::milliseconds(200);
  o.maxConnections = 1;
  Start(o);
  int reader = Dial(port_);
  Put(reader, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");  // never read
  std::string served;
  for (int i = 0; i < 200 && !served.ends_with("ok /next"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int next = Dial(port_);
    Put(next, "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    served = ReadToEnd(next);
  }
  EXPECT_TRUE(served.ends_with("ok /next")) << "the unread response still holds the only slot";
  ::close(reader);
}

TEST_F(BoundedServerTest, TheLargestBodyArrivesWholeAndOneByteMoreIsRefused) {
  Start({});
  const size_t limit = lib::http::ServerOptions{}.bodyLimit;
  for (size_t size : {limit, limit + 1}) {
    int fd = Dial(port_);
    Put(fd, "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                std::to_string(size) + "\r\n\r\n");
    if (size == limit) Put(fd, std::string(size, 'b'));  // past the limit the header is enough
    std::string answer = ReadToEnd(fd);
    if (size == limit) {
      EXPECT_TRUE(answer.ends_with("size " + std::to_string(limit))) << answer.substr(0, 100);
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 100);
    }
  }
}

}  // namespace
