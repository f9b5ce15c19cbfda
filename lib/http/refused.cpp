/*
 * Sends a short answer to connections that got no slot and closes them in a way that lets the
 * answer arrive. Refuse does what it can without blocking on the caller's thread, then queues a
 * still open descriptor in pending_ for the thread in Run, which drains it until the client
 * closes, its time is up or it has sent too much. mu_ guards pending_, count_ and stop_, and the
 * eventfd wake_ interrupts the thread's poll.
 */
#include "lib/http/refused.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace lib::http {

// Content-Length must match the text: "503 Service Unavailable" is 23 bytes.
const std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 23\r\n\r\n503 Service Unavailable";

namespace {
// What a refused client may send before it is cut off: a request, not a stream.
constexpr size_t kDrainLimit = 64 * 1024;

// Reads and drops what fd holds now; false when the client has closed, the
// socket failed, or more than kDrainLimit came in all.
bool DrainNow(int fd, size_t& drained) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      drained += static_cast<size_t>(n);
      if (drained > kDrainLimit) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty socket is still open, hence true; n == 0 means the client closed its side.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

RefusedConnections::RefusedConnections(size_t held, std::chrono::milliseconds linger,
                                       std::string_view answer)
    : max_(held), answer_(answer), linger_(linger) {
  // Without a thread, here or when eventfd fails, Refuse closes each connection at once.
  if (max_ == 0) return;
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ >= 0) thread_ = std::thread([this] { Run(); });
}

RefusedConnections::~RefusedConnections() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // The thread may be in a poll without timeout, so it has to be woken. The join comes before the
  // closes below because the thread still uses wake_ and pending_.
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (const Held& h : pending_) ::close(h.fd);
  if (wake_ >= 0) ::close(wake_);
}

void RefusedConnections::Refuse(int fd) {
  if (fd < 0) return;
  // MSG_DONTWAIT keeps a slow client from holding up the accept loop, and MSG_NOSIGNAL turns
  // SIGPIPE into an error.
  [[maybe_unused]] ssize_t sent = ::send(fd, answer_.data(), answer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  size_t drained = 0;
  // Closing a socket with unread input makes TCP send a reset, which can destroy the answer before
  // the client reads it.
  bool open = DrainNow(fd, drained);
  {
    std::lock_guard lock(mu_);
    if (open && !stop_ && thread_.joinable() && count_ < max_) {
      ++count_;
      pending_.push_back(Held{fd, Clock::now() + linger_, drained});
      // Marks the descriptor as handed over, so it is not closed below.
      fd = -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void RefusedConnections::Sweep(std::vector<Held>& held, const std::vector<short>& ready) {
  Clock::time_point now = Clock::now();
  std::vector<Held> kept;
  for (size_t i = 0; i < held.size(); ++i) {
    Held& h = held[i];
    bool keep = now < h.until;
    // Any event counts, hang-ups and errors included; DrainNow finds out which it was.
    if (keep && ready[i] != 0) keep = DrainNow(h.fd, h.drained);
    if (keep) {
      kept.push_back(h);
    } else {
      ::close(h.fd);
    }
  }
  size_t closed = held.size() - kept.size();
  held.swap(kept);
  std::lock_guard lock(mu_);
  // count_ covers queued and held connections alike, so room for new ones appears only here and
  // where Run closes descriptors.
  count_ -= closed;
}

void RefusedConnections::Run() {
  std::vector<Held> held;
  std::vector<pollfd> fds;
  std::vector<short> ready;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      held.insert(held.end(), pending_.begin(), pending_.end());
      pending_.clear();
    }
    // wake_ takes index 0, so held[i] is found at fds[i + 1].
    fds.assign(1, pollfd{wake_, POLLIN, 0});
    Clock::time_point first = Clock::time_point::max();
    for (const Held& h : held) {
      fds.push_back(pollfd{h.fd, POLLIN, 0});
      first = std::min(first, h.until);
    }
    int timeout = -1;
    if (!held.empty()) {
      // Rounded up, so that 0.4 ms left waits 1 ms and does not spin at 0. A passed deadline is
      // raised to 0, since a negative timeout would wait forever.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
      timeout = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      // More sockets than the open-file limit lets poll take: let them go.
      for (const Held& h : held) ::close(h.fd);
      std::lock_guard lock(mu_);
      count_ -= held.size();
      held.clear();
      continue;
    }
    if (fds[0].revents != 0) {
      // Reading resets the eventfd's counter; otherwise every later poll would return at once.
      uint64_t n = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_, &n, sizeof n);
    }
    ready.assign(held.size(), 0);
    for (size_t i = 0; i < held.size(); ++i) ready[i] = fds[i + 1].revents;
    Sweep(held, ready);
  }
  // Only the thread's own list is closed here; what is still in pending_ is left to the
  // destructor.
  for (const Held& h : held) ::close(h.fd);
  std::lock_guard lock(mu_);
  count_ -= held.size();
}

}  // namespace lib::http
