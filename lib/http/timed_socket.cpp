/*
 * Makes a non-blocking socket wait in poll() against one absolute deadline, so repeated waits
 * within a phase share its span instead of each starting it afresh.
 */
#include "lib/http/timed_socket.h"

#include <cerrno>

namespace lib::http {

TimedSocket::TimedSocket(boost::asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), deadline_(Clock::now()) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

void TimedSocket::Within(std::chrono::milliseconds span) { deadline_ = Clock::now() + span; }

bool TimedSocket::AwaitReadable(std::chrono::milliseconds span, boost::system::error_code& ec) {
  Within(span);
  return Wait(POLLIN, ec);
}

bool TimedSocket::Wait(short events, boost::system::error_code& ec) {
  for (;;) {
    // Rounded up, so 0.3 ms left polls for 1 ms rather than counting as expired; recomputed after
    // EINTR, which must not extend the wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    pollfd p{socket_.native_handle(), events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) {
      ec = {};
      return true;
    }
    if (n < 0 && errno != EINTR) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return false;
    }
  }
}

}  // namespace lib::http
