// The HTTP server itself over loopback: a handler that throws ends only its
// own connection, a stalled client holds up nobody, listen failures come back
// as the reason, the deadlines and connection caps hold (set to fractions of
// a second and to a few connections here), a full server makes room for a new
// client, a refused connection ends with its 503, not a reset, and answers
// carry the time they were sent.
#include "lib/http/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <ctime>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/http/slots.h"
#include "tests/support/log_capture.h"
#include "tests/support/dial.h"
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
    port_ = FreePort();
    lib::http::Handler h = [](lib::http::ResponseWriter& w, lib::http::Request& r) {
      if (r.path == "/throw") throw std::runtime_error("boom");
      if (r.path == "/big") return w.Write(std::string(32 << 20, 'x'));  // more than sockets buffer
      if (r.path == "/size") return w.Write("size " + std::to_string(r.body.size()));
      if (r.path == "/seen") {  // what the body limit's chooser left in the request
        auto seen = r.context.find("seen");
        if (seen == r.context.end()) return w.Write("nothing seen");
        return w.Write(*std::static_pointer_cast<std::string>(seen->second) + ", size " +
                       std::to_string(r.body.size()));
      }
      // A header the HTTP library refuses to write: it throws after the handler.
      if (r.path == "/unwritable") return w.header().Set("X-Big", std::string(70000, 'x'));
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
  std::string Log() const { return log_.Text(); }
  unsigned short port_ = 0;
  testing_host::LogCapture log_;
};

TEST_F(ServerTest, AThrowingHandlerEndsOnlyItsConnection) {
  EXPECT_EQ(Exchange(port_, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_NE(Log().find("http: panic serving 127.0.0.1:"), std::string::npos) << Log();
  EXPECT_NE(Log().find(": boom"), std::string::npos) << Log();
  std::string ok = Exchange(port_, "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK")) << ok;
  EXPECT_TRUE(ok.ends_with("ok /after")) << ok;
}

// What throws outside the handler (here the library refusing a response it
// cannot write) ends only that connection, logged; the server goes on.
// The Date header of every answer on a kept connection is the time it was
// sent, in the fixed format ("Sat, 02 Jan 2027 07:45:00 GMT").
TEST_F(ServerTest, EveryAnswerIsDatedWhenItIsSent) {
  std::time_t before = std::time(nullptr);
  std::string two = Exchange(port_, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n"
                                    "Connection: close\r\n\r\n");
  std::time_t after = std::time(nullptr);
  std::vector<std::string> dates;
  for (size_t at = two.find("\r\nDate: "); at != std::string::npos; at = two.find("\r\nDate: ", at + 1)) {
    dates.push_back(two.substr(at + 8, two.find("\r\n", at + 8) - at - 8));
  }
  ASSERT_EQ(dates.size(), 2u) << two;
  for (const std::string& date : dates) {
    bool within = false;
    for (std::time_t t = before; t <= after; ++t) within = within || date == lib::http::HttpDate(t);
    EXPECT_TRUE(within) << date;
  }
}

TEST_F(ServerTest, AnErrorOutsideTheHandlerEndsOnlyItsConnection) {
  EXPECT_EQ(Exchange(port_, "GET /unwritable HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_NE(Log().find("http: connection from 127.0.0.1:"), std::string::npos) << Log();
  EXPECT_NE(Log().find(" ended by an error: "), std::string::npos) << Log();
  std::string ok = Exchange(port_, "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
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

// The listening socket of this process on port, or -1.
int ListeningSocket(unsigned short port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 &&
        listening) {
      return fd;
    }
  }
  return -1;
}

// When accepting fails the server returns while a connection is still being
// served; that connection keeps what it uses and finishes its answer.
TEST(ListenAndServe, AConnectionOutlivesTheAcceptLoopThatMadeIt) {
  unsigned short port = FreePort();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  lib::http::Handler h = [&entered, released](lib::http::ResponseWriter& w, lib::http::Request&) {
    entered.set_value();
    released.wait();
    w.Write("finished");
  };
  std::promise<std::string> returned;
  std::thread([&] { returned.set_value(lib::http::ListenAndServe("127.0.0.1:" + std::to_string(port), h).reason); })
      .detach();
  std::string answer;
  std::thread client;
  for (int i = 0; i < 200 && !client.joinable(); ++i) {
    if (ListeningSocket(port) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    client = std::thread([&] { answer = Exchange(port, "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); });
  }
  ASSERT_TRUE(client.joinable()) << "the server never listened";
  entered.get_future().wait();
  ASSERT_EQ(::shutdown(ListeningSocket(port), SHUT_RDWR), 0);  // accept now fails
  auto result = returned.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get().starts_with("accept tcp 127.0.0.1:")) << result.get();
  release.set_value();
  client.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with("finished")) << answer;
}

TEST(ListenAndServe, ReturnsWhyItCannotListen) {
  testing_support::HeldPort held;
  std::string taken = "127.0.0.1:" + std::to_string(held.port());
  const std::pair<std::string, std::string> cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http-ish", "listen tcp: lookup 127.0.0.1: "},
      {"192.0.2.1:8000", "listen tcp 192.0.2.1:8000: bind: cannot assign requested address"},
  };
  for (const auto& [dest, want] : cases) {
    std::string err = lib::http::ListenAndServe(dest, [](auto&, auto&) {}).reason;
    EXPECT_TRUE(err.starts_with(want)) << dest << ": " << err;
  }
}

// A loopback client from the address from (see DialFrom), which must connect.
int Dial(unsigned short port, const char* from = "127.0.0.1") {
  int fd = testing_support::DialFrom(port, from);
  EXPECT_GE(fd, 0) << "cannot connect to port " << port;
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
    o.firstByteTimeout = std::chrono::milliseconds(300);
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

// Sends a request that asks to continue and reads the "100 Continue": the
// server is then busy with it, waiting for the body of size bytes.
void HoldMidRequest(int fd, size_t size, bool close) {
  Put(fd, "POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(size) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n");
  std::string got;
  char ch;
  while (!got.ends_with("\r\n\r\n") && ::recv(fd, &ch, 1, 0) == 1) got += ch;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue")) << got;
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
    // Both held in the middle of a request, where neither can give way.
    int first = Dial(port_), second = Dial(port_);
    HoldMidRequest(first, 2, true);
    HoldMidRequest(second, 2, false);

    std::string extra = ReadToEnd(Dial(port_));
    EXPECT_TRUE(extra.starts_with("HTTP/1.1 503 Service Unavailable")) << extra;
    EXPECT_FALSE(extra.ends_with("<no end>"));
    int fromOther = Dial(port_, "127.0.0.2");
    Put(fromOther, "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string other = ReadToEnd(fromOther);
    EXPECT_EQ(other.ends_with("ok /other"), c.otherSourceServed) << other;
    if (!c.otherSourceServed) {
      EXPECT_TRUE(other.starts_with("HTTP/1.1 503 Service Unavailable")) << other;
    }
    EXPECT_FALSE(other.ends_with("<no end>"));

    Put(first, "ab");
    EXPECT_TRUE(ReadToEnd(first).ends_with("size 2"));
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

// The chooser of each request's body limit sees the request's path and
// header before any of its body is read, and what it leaves in the request
// reaches the handler. A body over its own limit is refused on its header
// alone (nothing of a 1 MiB body needs sending), a chunked one as soon as it
// passes the limit; the default limit no longer binds a request given more.
TEST_F(ServerTest, EachRequestsBodyLimitIsChosenFromItsHeader) {
  lib::http::ServerOptions o;
  o.bodyLimitOf = [](lib::http::Request& r) -> size_t {
    r.context["seen"] = std::make_shared<std::string>(r.method + " " + r.path + " by " +
                                                      std::string(r.header.Get("X-Who")) +
                                                      (r.body.empty() ? " before the body" : " after the body"));
    return r.header.Get("X-Who") == "admin" ? 200'000 : 1000;
  };
  Start(o);
  auto post = [](std::string_view who, size_t said, size_t sent) {
    return "POST /seen HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Who: " + std::string(who) +
           "\r\nContent-Length: " + std::to_string(said) + "\r\n\r\n" + std::string(sent, 'b');
  };
  auto chunked = [](size_t size) {
    return "POST /seen HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", size) + std::string(size, 'c') + "\r\n0\r\n\r\n";
  };
  const struct {
    std::string request;
    std::string answer;  // the end of a 200's body, or the start of a refusal
  } cases[] = {
      {post("admin", 200'000, 200'000), "POST /seen by admin before the body, size 200000"},
      {post("admin", 200'001, 0), "HTTP/1.1 413 "},
      {post("anyone", 1000, 1000), "POST /seen by anyone before the body, size 1000"},
      {post("anyone", 1001, 0), "HTTP/1.1 413 "},
      {post("anyone", 1 << 20, 0), "HTTP/1.1 413 "},
      {chunked(1000), "POST /seen by  before the body, size 1000"},
      {chunked(1001), "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    int fd = Dial(port_);
    Put(fd, c.request);
    std::string got = ReadToEnd(fd);
    if (c.answer.starts_with("HTTP/")) {
      EXPECT_TRUE(got.starts_with(c.answer)) << c.request.substr(0, 120) << "\n" << got.substr(0, 200);
    } else {
      EXPECT_TRUE(got.ends_with(c.answer)) << c.request.substr(0, 120) << "\n" << got.substr(0, 300);
    }
  }
}

// One whole response on a kept-alive connection: the header, then as many
// bytes as it says.
std::string ReadResponse(int fd) {
  std::string got;
  char ch;
  while (!got.ends_with("\r\n\r\n") && ::recv(fd, &ch, 1, 0) == 1) got += ch;
  size_t at = got.find("Content-Length: ");
  if (at == std::string::npos) return got;
  size_t left = std::stoul(got.substr(at + 16));
  char buf[4096];
  while (left > 0) {
    ssize_t n = ::recv(fd, buf, std::min(left, sizeof buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    left -= static_cast<size_t>(n);
  }
  return got;
}

// How a connection ended: all it read, and the error that ended the reading
// (0 for a clean end of stream).
struct Ending {
  std::string text;
  int error = 0;
};

Ending ReadEnding(int fd) {
  Ending e;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      e.text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    e.error = n < 0 ? errno : 0;
    break;
  }
  ::close(fd);
  return e;
}

// The registry on its own, over socket pairs: a full registry makes room by
// shutting down the connection idle the longest (its peer sees the end), then
// a header past its grace; a busy one never goes; the slot is counted once;
// no more room is made while a quarter of the total still winds down.
TEST(ConnectionSlots, AFullRegistryShutsDownTheLongestIdleThenAnOldHeader) {
  lib::http::ConnectionSlots slots(3, 2, std::chrono::milliseconds(1));
  int pairs[4][2];
  for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  auto shutDown = [](int peer) {  // whether the server side was shut down
    pollfd p{peer, POLLIN, 0};
    char ch;
    return ::poll(&p, 1, 0) == 1 && ::recv(peer, &ch, 1, MSG_DONTWAIT) == 0;
  };
  auto a = slots.Take("10.0.0.1", pairs[0][0]);
  auto b = slots.Take("10.0.0.2", pairs[1][0]);
  auto c = slots.Take("10.0.0.2", pairs[2][0]);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(slots.Take("10.0.0.2", pairs[3][0]), 0u);  // its address's share is used up
  EXPECT_TRUE(slots.Header(a));
  EXPECT_TRUE(slots.Busy(a));
  EXPECT_TRUE(slots.Header(b));
  // c is idle the longest now (b's wait ended): it gives way.
  auto d = slots.Take("10.0.0.3", pairs[3][0]);
  EXPECT_NE(d, 0u);
  EXPECT_TRUE(shutDown(pairs[2][1]));
  EXPECT_FALSE(shutDown(pairs[1][1]));
  EXPECT_FALSE(slots.Header(c));  // its thread learns it is to end
  int waiting[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, waiting), 0);
  // While c still winds down, no more room is made (after a short wait).
  EXPECT_EQ(slots.Take("10.0.0.6", waiting[0]), 0u);
  slots.Give(c);
  EXPECT_EQ(slots.Open(), 3u);  // c's slot went to d, and is not given twice
  // Nothing idle: b's header, past its grace, gives way; a busy one never.
  EXPECT_TRUE(slots.Busy(d));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int extra[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, extra), 0);
  auto e = slots.Take("10.0.0.4", extra[0]);
  EXPECT_NE(e, 0u);
  EXPECT_TRUE(shutDown(pairs[1][1]));
  EXPECT_FALSE(shutDown(pairs[0][1]));
  EXPECT_FALSE(shutDown(pairs[3][1]));
  EXPECT_TRUE(slots.Busy(e));
  EXPECT_EQ(slots.Take("10.0.0.5", extra[1]), 0u);  // all busy: no room
  for (auto id : {a, b, d, e}) slots.Give(id);
  EXPECT_EQ(slots.Open(), 0u);
  for (auto& p : pairs) {
    ::close(p[0]);
    ::close(p[1]);
  }
  for (int fd : {extra[0], extra[1], waiting[0], waiting[1]}) ::close(fd);
}

// Of the idle connections, the oldest of the address holding the most goes
// first: an address with few connections keeps them while another holds more.
TEST(ConnectionSlots, TheIdleConnectionToGoIsTheOldestOfTheAddressHoldingMost) {
  lib::http::ConnectionSlots slots(4, 4);
  int pairs[6][2];
  for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  auto shutDown = [](int peer) {
    pollfd p{peer, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  };
  const char* from[] = {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3"};
  std::vector<lib::http::ConnectionSlots::Id> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(slots.Take(from[i], pairs[i][0]));
  EXPECT_NE(slots.Take("10.0.0.4", pairs[4][0]), 0u);
  EXPECT_TRUE(shutDown(pairs[1][1]));  // 10.0.0.2's older one, not 10.0.0.1's older still
  EXPECT_FALSE(shutDown(pairs[0][1]));
  slots.Give(ids[1]);
  // All hold one now: the oldest goes.
  EXPECT_NE(slots.Take("10.0.0.5", pairs[5][0]), 0u);
  EXPECT_TRUE(shutDown(pairs[0][1]));
  EXPECT_FALSE(shutDown(pairs[2][1]));
  for (auto& p : pairs) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

// An idle connection never goes for one from an address holding more: a
// client's connection that has not sent its request yet stays, however many
// connections arrive from a heavier address.
TEST(ConnectionSlots, AnIdleConnectionGoesOnlyForAnAddressHoldingNoMore) {
  lib::http::ConnectionSlots slots(3, 3);
  int pairs[5][2];
  for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  auto a1 = slots.Take("10.0.0.1", pairs[0][0]), a2 = slots.Take("10.0.0.1", pairs[1][0]);
  EXPECT_TRUE(slots.Header(a1));
  EXPECT_TRUE(slots.Header(a2));
  auto client = slots.Take("10.0.0.2", pairs[2][0]);  // idle, its request not in yet
  ASSERT_NE(client, 0u);
  EXPECT_EQ(slots.Take("10.0.0.1", pairs[3][0]), 0u);
  pollfd p{pairs[2][1], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // still open
  EXPECT_NE(slots.Take("10.0.0.3", pairs[4][0]), 0u);  // holding none: it may
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  for (auto& fds : pairs) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A connection whose request has come in, unread yet, is not idle; with
// nothing idle, the address holding the most gives way to one holding less,
// never to one holding as much or one less.
TEST(ConnectionSlots, ARequestWaitingIsNotIdleAndTheHeaviestAddressGivesWay) {
  lib::http::ConnectionSlots slots(4, 3);  // no grace: old headers stay
  int pairs[6][2];
  for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  auto shutDown = [](int peer) {
    pollfd p{peer, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  };
  std::vector<lib::http::ConnectionSlots::Id> a;
  for (int i = 0; i < 3; ++i) a.push_back(slots.Take("10.0.0.1", pairs[i][0]));
  auto b = slots.Take("10.0.0.2", pairs[3][0]);
  ASSERT_NE(b, 0u);
  ASSERT_EQ(::send(pairs[0][1], "G", 1, 0), 1);  // a[0]'s request has come in
  EXPECT_TRUE(slots.Header(a[1]));
  EXPECT_TRUE(slots.Header(a[2]));
  EXPECT_TRUE(slots.Header(b));
  // Nothing idle but a[0], whose request waits: the heaviest address (three)
  // gives its oldest header to an address holding none.
  auto c = slots.Take("10.0.0.3", pairs[4][0]);
  EXPECT_NE(c, 0u);
  EXPECT_FALSE(shutDown(pairs[0][1]));
  EXPECT_TRUE(shutDown(pairs[1][1]));
  slots.Give(a[1]);  // its thread lets go
  EXPECT_TRUE(slots.Header(a[0]));
  EXPECT_TRUE(slots.Header(c));
  // 10.0.0.1 holds two now, 10.0.0.2 one: no room for 10.0.0.2 or 10.0.0.3.
  EXPECT_EQ(slots.Take("10.0.0.2", pairs[5][0]), 0u);
  EXPECT_EQ(slots.Take("10.0.0.3", pairs[5][0]), 0u);
  EXPECT_NE(slots.Take("10.0.0.4", pairs[5][0]), 0u);
  EXPECT_TRUE(shutDown(pairs[2][1]));  // a[2]: 10.0.0.1's oldest header (a[0]'s began later)
  EXPECT_FALSE(shutDown(pairs[0][1]));
  EXPECT_EQ(slots.Open(), 4u);
  for (auto& p : pairs) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

// An attacker on twenty addresses, each within its share, holds every slot
// with connections that never send a byte: a client from another address
// still gets its pages, since the connection idle the longest gives way.
TEST_F(BoundedServerTest, TwentyAddressesHoldingIdleConnectionsDoNotKeepAClientOut) {
  lib::http::ServerOptions o;
  o.maxConnections = 32;
  o.maxPerSource = 2;  // a sixteenth of the total
  o.firstByteTimeout = std::chrono::seconds(60);  // none goes by itself: room is made
  Start(o);
  std::vector<int> held;
  for (int a = 2; a <= 21; ++a) {
    std::string from = "127.0.0." + std::to_string(a);
    for (int k = 0; k < 2; ++k) held.push_back(Dial(port_, from.c_str()));
  }
  for (const char* page : {"/login", "/network", "/peer"}) {
    int client = Dial(port_, "127.0.0.100");
    Put(client, std::string("GET ") + page + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer = ReadToEnd(client);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK") && answer.ends_with(std::string("ok ") + page)) << answer;
  }
  EXPECT_EQ(ReadToEnd(held.front()), "");  // the oldest went first, without a word
  for (size_t i = 1; i < held.size(); ++i) ::close(held[i]);
}

TEST_F(BoundedServerTest, ANewConnectionWaitsBrieflyForItsFirstByteAKeptOneLonger) {
  lib::http::ServerOptions o;
  o.firstByteTimeout = std::chrono::milliseconds(200);
  o.idleTimeout = std::chrono::seconds(60);
  Start(o);
  int kept = Dial(port_);
  Put(kept, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ReadResponse(kept).ends_with("ok /a"));
  EXPECT_EQ(ReadToEnd(Dial(port_)), "");  // sent nothing: closed after its short wait
  // Idle for longer than that by now, the kept-alive connection still serves.
  Put(kept, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string second = ReadToEnd(kept);
  EXPECT_TRUE(second.ends_with("ok /b")) << second;
}

// A connection over its address's share is answered 503 and ends cleanly,
// whether its request went out before the answer came or after: the server
// reads what it sent before closing, so no reset overtakes the answer.
TEST_F(BoundedServerTest, AConnectionOverItsAddressShareReadsA503NotAReset) {
  lib::http::ServerOptions o;
  o.maxPerSource = 1;
  o.firstByteTimeout = std::chrono::seconds(60);
  o.refusedLinger = std::chrono::seconds(10);  // the client ends first
  Start(o);
  int holder = Dial(port_, "127.0.0.2");
  for (bool afterAnswer : {false, true}) {
    int fd = Dial(port_, "127.0.0.2");
    if (afterAnswer) {
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 20000), 1);
    }
    Put(fd, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    Ending e = ReadEnding(fd);
    EXPECT_TRUE(e.text.starts_with("HTTP/1.1 503 Service Unavailable")) << afterAnswer << ": " << e.text;
    EXPECT_EQ(e.error, 0) << afterAnswer << ": " << std::strerror(e.error);
  }
  ::close(holder);
}

// With nothing idle, a header still arriving past its grace gives way to a
// new client (slow clients cannot hold the server either); a connection busy
// with its request never does.
TEST_F(BoundedServerTest, WithNothingIdleTheOldestSlowHeaderGivesWay) {
  lib::http::ServerOptions o;
  o.maxConnections = 2;
  o.headerGrace = std::chrono::milliseconds(1);
  o.headerTimeout = std::chrono::seconds(60);
  Start(o);
  int busy = Dial(port_, "127.0.0.2");
  HoldMidRequest(busy, 2, true);
  int slow = Dial(port_, "127.0.0.3");
  Put(slow, "GET /slow HTTP/1.1\r\nX-Pad: a");
  std::string served;
  for (int i = 0; i < 200 && !served.ends_with("ok /next"); ++i) {
    int next = Dial(port_, "127.0.0.4");
    Put(next, "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    served = ReadToEnd(next);
  }
  EXPECT_TRUE(served.ends_with("ok /next")) << served;
  EXPECT_EQ(ReadToEnd(slow), "");  // closed without an answer
  Put(busy, "ab");
  EXPECT_TRUE(ReadToEnd(busy).ends_with("size 2"));
}

}  // namespace
