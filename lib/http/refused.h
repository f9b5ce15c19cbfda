// Connections turned away for want of a slot. Each is answered ("503 Service
// Unavailable" over plain HTTP, an alert over TLS) and its write side shut
// down; what the client sends is then read and dropped until it closes, for
// a short while at most, and only then is the socket closed: closed with
// unread bytes, it would be reset, and the client would see the reset
// instead of the answer. One thread holds a bounded number of them; past
// that, a refused socket is closed after reading only what had come.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace lib::http {

// The plain server's answer: "503 Service Unavailable".
extern const std::string_view kBusyAnswer;

class RefusedConnections {
 public:
  // At most held sockets are kept, each for linger at most; each refused
  // connection is sent answer (bytes that outlive this).
  RefusedConnections(size_t held, std::chrono::milliseconds linger,
                     std::string_view answer = kBusyAnswer);
  // Closes every socket still held.
  ~RefusedConnections();
  RefusedConnections(const RefusedConnections&) = delete;
  RefusedConnections& operator=(const RefusedConnections&) = delete;

  // Answers the connected socket fd and takes it over.
  void Refuse(int fd);

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    int fd;
    Clock::time_point until;
    size_t drained;
  };

  void Run();
  // Closes what is over or past its time; the rest stays in held.
  void Sweep(std::vector<Held>& held, const std::vector<short>& ready);

  const size_t max_;
  const std::string_view answer_;
  const std::chrono::milliseconds linger_;
  int wake_ = -1;  // eventfd that wakes the thread
  std::mutex mu_;
  std::vector<Held> pending_;  // handed over, not yet taken by the thread
  size_t count_ = 0;           // pending and held
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace lib::http
