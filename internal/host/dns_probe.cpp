/*
 * Sends one hand-built DNS query over a connected UDP socket and waits for a datagram that answers
 * it. The address text is first turned into a socket address, then the packet goes out under a
 * random identifier, and each reply is judged until one passes, the socket fails or the time is
 * up. A failure at any step reads as no answer.
 */
#include "internal/host/dns_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

namespace host {
namespace {

constexpr uint8_t kRcodeNotImplemented = 4, kRcodeRefused = 5;

// A query for the root's NS records, recursion desired.
std::array<uint8_t, 17> Query(uint16_t id) {
  return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
          0x00, 0x00, 0x02, 0x00, 0x01};
}

// The socket address of address:port; the family 0 when it does not parse.
sockaddr_storage Target(const std::string& address, unsigned short port, socklen_t& size) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  }
  return ss;
}

// The reply needs the whole 12-byte header, the query's identifier and the response bit, the top
// bit of the third byte. The response code is the low half of the fourth byte: 0x85 gives 5,
// refused, so no; 0x83 gives 3, no such name, which still shows a server at work.
bool IsAnswer(const uint8_t* reply, ssize_t n, uint16_t id) {
  if (n < 12 || reply[0] != (id >> 8) || reply[1] != (id & 0xff) || (reply[2] & 0x80) == 0) return false;
  uint8_t rcode = reply[3] & 0x0f;
  return rcode != kRcodeRefused && rcode != kRcodeNotImplemented;
}

}  // namespace

bool AnswersDNS(const std::string& address, unsigned short port, std::chrono::milliseconds limit) {
  socklen_t size = 0;
  sockaddr_storage to = Target(address, port, size);
  // Target leaves size at 0 when the text is neither an IPv4 nor an IPv6 address.
  if (size == 0) return false;
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  uint16_t id = static_cast<uint16_t>(std::random_device{}());
  auto query = Query(id);
  bool answered = false;
  // Connected, so that an unreachable port comes back as an error at once.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), size) == 0 && ::send(fd, query.data(), query.size(), 0) > 0) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Measured against a fixed deadline, so datagrams that do not count cannot prolong the wait.
      // Rounding up turns a rest of 0.4 ms into a poll of 1 ms, not into 0, which would end the
      // loop early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::array<uint8_t, 512> reply{};
      ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      if (n < 0) break;  // refused: nothing listens there
      if ((answered = IsAnswer(reply.data(), n, id))) break;
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace host
