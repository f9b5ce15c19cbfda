// Guessed share-link tokens sent to a console from many loopback addresses,
// each address on one kept-alive connection, GET and POST in turn: what a
// host on the same network would try. Used by the share-link tests (nothing
// found) and by the benchmark of what the guesses cost the board.
#pragma once
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <random>
#include <string>

namespace testing_support {

// A token of the right form (43 characters of base64url), made up.
inline std::string GuessedToken(std::mt19937_64& random) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (int i = 0; i < 43; ++i) out += kAlphabet[random() % 64];
  return out;
}

// The source address number n of the guessers: 127.<1 + n / 62500>.<n / 250 % 250>.<n % 250 + 1>.
inline std::string GuesserAddress(int n) {
  return "127." + std::to_string(1 + n / 62500) + "." + std::to_string(n / 250 % 250) + "." +
         std::to_string(n % 250 + 1);
}

// The statuses of perAddress guesses from each of addresses sources (the
// count of each status; 0 for a connection that broke).
inline std::map<int, int> GuessTokens(unsigned short port, int addresses, int perAddress, unsigned seed = 1) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  std::mt19937_64 random(seed);
  std::map<int, int> statuses;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (int a = 0; a < addresses; ++a) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    sock.open(asio::ip::tcp::v4(), ec);
    sock.bind({asio::ip::make_address(GuesserAddress(a)), 0}, ec);
    sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    boost::beast::flat_buffer buf;
    for (int g = 0; g < perAddress; ++g) {
      bool post = g % 2 == 1;
      bhttp::request<bhttp::string_body> req{post ? bhttp::verb::post : bhttp::verb::get,
                                             "/share/" + GuessedToken(random), 11};
      req.set(bhttp::field::host, host);
      if (post) req.set(bhttp::field::origin, "http://" + host);
      req.keep_alive(true);
      req.prepare_payload();
      bhttp::response<bhttp::string_body> res;
      if (!ec) bhttp::write(sock, req, ec);
      if (!ec) bhttp::read(sock, buf, res, ec);
      ++statuses[ec ? 0 : res.result_int()];
    }
  }
  return statuses;
}

}  // namespace testing_support
