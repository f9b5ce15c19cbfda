// The probe for a DNS server on one of the board's addresses, against UDP
// listeners of the test's own on loopback: one that answers, one that
// refuses, one that keeps silent, and a port where nothing listens.
#include "internal/host/dns_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// A UDP socket on 127.0.0.1 that answers one query with rcode (or not at all
// when rcode is negative).
class Listener {
 public:
  explicit Listener(int rcode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, rcode] {
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 12 || rcode < 0) return;
      buf[2] |= 0x80;  // a response
      buf[3] = static_cast<uint8_t>(0x80 | rcode);
      ::sendto(fd_, buf, got, 0, reinterpret_cast<sockaddr*>(&from), len);
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  unsigned short Port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST(AnswersDNS, OnlyARealAnswerCounts) {
  {
    Listener answering(0);
    EXPECT_TRUE(host::AnswersDNS("127.0.0.1", answering.Port()));
  }
  {
    Listener failing(2);  // SERVFAIL: a resolver that cannot reach out now still answers
    EXPECT_TRUE(host::AnswersDNS("127.0.0.1", failing.Port()));
  }
  {
    Listener refusing(5);
    EXPECT_FALSE(host::AnswersDNS("127.0.0.1", refusing.Port(), std::chrono::milliseconds(200)));
  }
  {
    Listener silent(-1);
    EXPECT_FALSE(host::AnswersDNS("127.0.0.1", silent.Port(), std::chrono::milliseconds(200)));
  }
  unsigned short none = 0;
  {
    Listener gone(-1);
    none = gone.Port();
  }
  EXPECT_FALSE(host::AnswersDNS("127.0.0.1", none));
  EXPECT_FALSE(host::AnswersDNS("not an address"));
}

}  // namespace
