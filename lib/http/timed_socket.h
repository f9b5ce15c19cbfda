// A connection's socket under a deadline: a synchronous stream for Boost.Beast
// whose reads and writes wait in poll() no later than the deadline set for the
// current phase (awaiting a request, its header, its body, the response), then
// fail with timed_out. One thread uses it; the only other touch is a shutdown
// by the connection slots (lib/http/slots.h), never a close.
#pragma once
#include <poll.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

namespace lib::http {

class TimedSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  // For a stream layered on this one (TLS), which finds the socket through it.
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  explicit TimedSocket(boost::asio::ip::tcp::socket socket);

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  // Reads and writes fail once now + span has passed.
  void Within(std::chrono::milliseconds span);
  // Waits up to span for something to read (or the end of the stream); false
  // (ec set to timed_out) when nothing came.
  bool AwaitReadable(std::chrono::milliseconds span, boost::system::error_code& ec);

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      size_t n = socket_.read_some(buffers, ec);
      if (ec != boost::asio::error::would_block) return n;
      if (!Wait(POLLIN, ec)) return 0;
    }
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      size_t n = socket_.write_some(buffers, ec);
      if (ec != boost::asio::error::would_block) return n;
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits for events until the deadline; false (ec set) when it passed.
  bool Wait(short events, boost::system::error_code& ec);

  boost::asio::ip::tcp::socket socket_;
  Clock::time_point deadline_;
};

}  // namespace lib::http
