/*
 * Reads WireGuard devices that are served by userspace programs over Unix sockets. SocketNames
 * finds the candidates in a folder; Query connects to one, sends the request, collects the answer
 * up to its empty line and passes it to ParseGetAnswer. The parser goes line by line and holds one
 * open peer, which Finish checks and stores when the next public_key or the end of the answer
 * arrives. No state is kept between queries.
 */
#include "lib/wgctrl/uapi.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/fs/file.h"

namespace lib::wgctrl::uapi {
namespace {

constexpr size_t kMaxLine = 4096;
constexpr int kTimeoutSeconds = 2;

lib::Result<uint64_t> Number(std::string_view key, std::string_view value) {
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be consumed: an empty value, "12x", "-1" and a number above 64 bits are
  // refused alike.
  if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
    return lib::Fail("uapi: bad " + std::string(key) + " value \"" + std::string(value) + "\"");
  }
  return n;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

lib::Result<Key> HexKey(std::string_view value) {
  Key key{};
  if (value.size() != 64) return lib::Fail("uapi: bad public_key length");
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexDigit(value[2 * i]), lo = HexDigit(value[2 * i + 1]);
    if (hi < 0 || lo < 0) return lib::Fail("uapi: bad public_key");
    // Two digits make a byte, high half first: "a3" gives 10 and 3, so 160 + 3 = 163.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

// One peer as the answer builds it up; the handshake comes in two parts.
struct PeerBuild {
  Peer peer;
  // Both stay 0 when the answer leaves them out or sends zeros, and Finish then leaves the
  // handshake at the zero Time.
  uint64_t sec = 0, nsec = 0;
};

lib::Result<void> Finish(PeerBuild& p, Device& dev) {
  // The range is checked before the casts in the call below, which would otherwise change the
  // value.
  if (p.nsec >= 1000000000u || p.sec > INT64_MAX) return lib::Fail("uapi: bad handshake time");
  if (p.sec != 0 || p.nsec != 0) {
    p.peer.LastHandshakeTime =
        Time::FromUnixLocal(static_cast<int64_t>(p.sec), static_cast<int32_t>(p.nsec));
  }
  if (dev.Peers.size() >= kMaxPeers) return lib::Fail("uapi: too many peers");
  dev.Peers.push_back(p.peer);
  return {};
}

// An endpoint as the device writes it ("198.51.100.7:4242", "[2001:db8::7]:4242"):
// kept only when it has that shape, so it is safe to show and log.
bool EndpointText(std::string_view v) {
  // Tests length, character set and the presence of a colon, not the address itself. A zone as in
  // "[fe80::1%eth0]:4242" fails on the percent sign.
  return !v.empty() && v.size() <= 64 && v.find(':') != std::string_view::npos &&
         v.find_first_not_of("0123456789abcdefABCDEF.:[]") == std::string_view::npos;
}

// Applies one peer line; keys other than the counters and endpoint we read are skipped.
lib::Result<void> PeerField(PeerBuild& p, std::string_view key, std::string_view value) {
  if (key == "endpoint") {
    // An endpoint of another shape is blanked and the peer kept, whereas a bad number fails the
    // whole answer.
    p.peer.Endpoint = EndpointText(value) ? std::string(value) : std::string();
    return {};
  }
  uint64_t* target = key == "last_handshake_time_sec"    ? &p.sec
                     : key == "last_handshake_time_nsec" ? &p.nsec
                     : nullptr;
  // Comes before Number, so that skipped keys may hold values that are not numeric.
  if (target == nullptr && key != "rx_bytes" && key != "tx_bytes") return {};
  auto n = Number(key, value);
  if (!n) return lib::Fail(n.error());
  if (target) {
    *target = *n;
  } else {
    (key == "rx_bytes" ? p.peer.ReceiveBytes : p.peer.TransmitBytes) = static_cast<int64_t>(*n);
  }
  return {};
}

int Connect(const std::string& path) {
  sockaddr_un addr{};
  // Equal length is refused too, as the last byte is needed for the terminating zero, which the
  // zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Each send or receive gives up after two seconds, so a program that accepts but never answers
  // cannot hang the caller.
  timeval tv{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Query decides on errno, so it is saved across the close.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Reads until the empty line that ends an answer.
lib::Result<std::string> ReadAnswer(int fd) {
  std::string answer;
  char buf[4096];
  // A stream may deliver the answer in pieces, even with the two line feeds split between reads,
  // so the end of the collected text is tested and not that of the last piece.
  while (!answer.ends_with("\n\n")) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::Fail(std::string("uapi: read: ") + std::strerror(errno));
    if (n == 0) return lib::Fail("uapi: answer cut short");
    answer.append(buf, static_cast<size_t>(n));
    // Checked after each piece, so the text can exceed the limit by less than one buffer before it
    // is refused.
    if (answer.size() > kMaxAnswer) return lib::Fail("uapi: answer too large");
  }
  return answer;
}

}  // namespace

lib::Result<Device> ParseGetAnswer(std::string_view answer, std::string name) {
  Device dev{std::move(name), {}};
  std::optional<PeerBuild> peer;
  std::optional<uint64_t> errnoValue;
  if (!answer.ends_with("\n\n")) return lib::Fail("uapi: answer cut short");
  // Takes the last line's own line feed too, so that line is found without one and runs to the end
  // of the text.
  answer.remove_suffix(2);
  while (!answer.empty()) {
    size_t lf = answer.find('\n');
    std::string_view line = answer.substr(0, lf);
    answer = lf == std::string_view::npos ? std::string_view() : answer.substr(lf + 1);
    size_t eq = line.find('=');
    // An empty line in the middle has no equals sign and is refused here as well.
    if (line.size() > kMaxLine || eq == std::string_view::npos || eq == 0) {
      return lib::Fail("uapi: malformed line \"" + std::string(line.substr(0, 64)) + "\"");
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // errno closes the answer, so any line after it, a second errno included, is an error.
    if (errnoValue) return lib::Fail("uapi: line after errno");
    if (key == "errno") {
      auto n = Number(key, value);
      if (!n) return lib::Fail(n.error());
      errnoValue = *n;
    } else if (key == "public_key") {
      // A public_key line starts a new peer, which means the one before it is complete.
      if (peer) {
        if (auto r = Finish(*peer, dev); !r) return lib::Fail(r.error());
      }
      auto k = HexKey(value);
      if (!k) return lib::Fail(k.error());
      peer.emplace();
      peer->peer.PublicKey = *k;
    } else if (peer) {
      // After the first public_key, lines belong to the open peer, so listen_port is read only
      // ahead of the peers.
      if (auto r = PeerField(*peer, key, value); !r) return lib::Fail(r.error());
    } else if (key == "listen_port") {
      auto n = Number(key, value);
      if (!n || *n > 65535) return lib::Fail("uapi: bad listen_port value \"" + std::string(value.substr(0, 16)) + "\"");
      dev.ListenPort = static_cast<uint16_t>(*n);
    }
  }
  if (!errnoValue) return lib::Fail("uapi: answer without errno");
  if (*errnoValue != 0) return lib::Fail("uapi: errno " + std::to_string(*errnoValue));
  // The last peer has no public_key after it to trigger Finish; without this step it would be
  // lost.
  if (peer) {
    if (auto r = Finish(*peer, dev); !r) return lib::Fail(r.error());
  }
  return dev;
}

std::vector<std::string> SocketNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened gives an empty list, the same as one without sockets.
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view file = e->d_name;
    // The length test leaves out a file named just ".sock", whose device name would be empty.
    if (file.size() > 5 && file.ends_with(".sock")) {
      names.emplace_back(file.substr(0, file.size() - 5));
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

lib::Result<std::optional<Device>> Query(const std::string& dir, const std::string& name) {
  int fd = Connect(dir + "/" + name + ".sock");
  if (fd < 0) {
    // A missing socket, or a leftover file with no program listening, means there is no device and
    // is not reported as an error.
    if (errno == ENOENT || errno == ECONNREFUSED) return std::nullopt;
    return lib::Fail("uapi: connect " + name + ": " + std::strerror(errno));
  }
  // The error text is built within this expression, before the close below can change errno.
  lib::Result<std::string> answer =
      lib::fs::WriteAll(fd, "get=1\n\n") ? ReadAnswer(fd)
                               : lib::Fail(std::string("uapi: write: ") + std::strerror(errno));
  ::close(fd);
  if (!answer) return lib::Fail(answer.error());
  auto dev = ParseGetAnswer(*answer, name);
  if (!dev) return lib::Fail(dev.error());
  return std::optional<Device>(std::move(*dev));
}

}  // namespace lib::wgctrl::uapi
