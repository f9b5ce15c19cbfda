// The real binary under hostile load, over loopback only: thousands of slow
// clients, unfinished large bodies (uploads without a session among them),
// idle kept-alive connections, connections that never send a byte, garbage,
// and a spell at a low open-file limit; then
// an attacker on twenty addresses holding idle or slow connections. Meanwhile
// a normal client at another address asks for /login ten times a second (or,
// in the twenty-address phases, logs in and gets the dashboard), and the
// server's resident memory and thread count are sampled. Each phase is
// bounded in time; every socket is closed at its end. Prints one line of
// figures per phase: the normal client's successes, its failures by kind
// (503, reset, closed without an answer, no answer within 2 s) and its latency.
//
//   build/bench/load_bench [seconds per phase, default 12] [binary, default tarnvel-test]
//                          [only the phases whose name holds this text]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/console.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;


enum class Kind { Slow, LargeBody, FullBody, Idle, Garbage, Silent, LargeUpload };
constexpr int kKinds = 7;

struct Mix {
  const char* name;
  std::vector<std::pair<Kind, int>> clients;
  int fileLimit = 0;  // the server's open-file limit for the phase; 0: unchanged
  // The attackers' addresses (127.0.0.2 on), none of them the normal client's.
  int addresses = 4;
  // The normal client logs in and gets the dashboard instead of /login.
  bool session = false;
};

std::string Opening(Kind k) {
  switch (k) {
    case Kind::Slow:  // sent a byte a second, never complete
      return "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(4000, 'a');
    case Kind::LargeBody:  // 1 MiB said, 60 KiB sent, then silence
      return "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n" +
             std::string(60 * 1024, 'b');
    case Kind::FullBody:  // the largest body allowed, all but its last byte
      return "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n" +
             std::string(65535, 'c');
    case Kind::Idle:  // one request, then kept alive and silent
      return "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    case Kind::Garbage:
      return std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 NONSENSE\r\n\r\n", 27);
    case Kind::Silent:  // connected, never a byte
      return {};
    case Kind::LargeUpload:  // a restore of 16 MiB said without a session, 60 KiB sent, then silence
      return "POST /server/restore HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 16777216\r\n\r\n" +
             std::string(60 * 1024, 'u');
  }
  return {};
}

struct Attacker {
  Kind kind;
  int fd = -1;
  size_t sent = 0;  // bytes of the opening sent
  int address = 0;
};

// All attacking sockets on one epoll loop. A socket the server closes is
// opened again soon, in a steady stream of at most 2,000 a second.
class Swarm {
 public:
  Swarm(unsigned short port, const Mix& mix) : port_(port) {
    for (const auto& [kind, count] : mix.clients) {
      for (int i = 0; i < count; ++i) all_.push_back({kind, -1, 0, i % mix.addresses});
    }
    for (Kind k : {Kind::Slow, Kind::LargeBody, Kind::FullBody, Kind::Idle, Kind::Garbage, Kind::Silent,
                   Kind::LargeUpload}) {
      opening_[static_cast<int>(k)] = Opening(k);
    }
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  }
  ~Swarm() {
    for (Attacker& a : all_) {
      if (a.fd >= 0) ::close(a.fd);
    }
    ::close(ep_);
  }

  void Run(Clock::time_point end) {
    for (uint32_t i = 0; i < all_.size(); ++i) Connect(all_[i], i);
    auto tick = Clock::now();
    while (Clock::now() < end) {
      if (Clock::now() >= tick) {
        Dribble();
        tick += 1s;
      }
      auto now = Clock::now();
      Reopen(static_cast<size_t>(std::chrono::duration<double>(now - lastReopen_).count() * 2000));
      lastReopen_ = now;
      epoll_event ev[256];
      int n = ::epoll_wait(ep_, ev, 256, 50);
      for (int i = 0; i < n; ++i) Event(all_[ev[i].data.u32], ev[i].events);
    }
  }

  // Attacker sockets open at the end (not closed by the server).
  size_t Open() const {
    return static_cast<size_t>(std::count_if(all_.begin(), all_.end(), [](const Attacker& a) { return a.fd >= 0; }));
  }
  size_t closedByServer = 0, connects = 0;

 private:
  // One more byte from every slow client.
  void Dribble() {
    for (Attacker& a : all_) {
      if (a.fd >= 0 && a.kind == Kind::Slow && a.sent > 0) Push(a, 1);
    }
  }

  void Reopen(size_t most) {
    for (; most > 0 && !closed_.empty(); --most) {
      Connect(all_[closed_.front()], closed_.front());
      closed_.pop_front();
    }
  }

  void Connect(Attacker& a, uint32_t index) {
    a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (a.fd < 0) {
      closed_.push_back(index);
      return;
    }
    int one = 1;
    ::setsockopt(a.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + a.address);
    ::bind(a.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    ::connect(a.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    a.sent = 0;
    ++connects;
    epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLRDHUP, {}};
    ev.data.u32 = index;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, a.fd, &ev);
  }

  // Sends up to limit more bytes of the opening.
  void Push(Attacker& a, size_t limit) {
    const std::string& text = opening_[static_cast<int>(a.kind)];
    size_t want = std::min(limit, text.size() - a.sent);
    if (want == 0) return;
    ssize_t n = ::send(a.fd, text.data() + a.sent, want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) a.sent += static_cast<size_t>(n);
  }

  void Event(Attacker& a, uint32_t events) {
    if (a.fd < 0) return;
    if (events & EPOLLIN) {
      char buf[16384];
      ssize_t n;
      while ((n = ::recv(a.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ++closedByServer;
        return Close(a);
      }
    }
    if (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
      ++closedByServer;
      return Close(a);
    }
    if (events & EPOLLOUT) {
      Push(a, a.kind == Kind::Slow ? (a.sent == 0 ? 1 : 0) : SIZE_MAX);
      const std::string& text = opening_[static_cast<int>(a.kind)];
      if (a.sent == text.size() || a.kind == Kind::Slow) {
        epoll_event ev{EPOLLIN | EPOLLRDHUP, {}};
        ev.data.u32 = static_cast<uint32_t>(&a - all_.data());
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, a.fd, &ev);
      }
    }
  }

  void Close(Attacker& a) {
    if (a.fd < 0) return;
    ::close(a.fd);
    a.fd = -1;
    closed_.push_back(static_cast<uint32_t>(&a - all_.data()));
  }

  unsigned short port_;
  int ep_;
  std::vector<Attacker> all_;
  std::deque<uint32_t> closed_;  // sockets waiting to be opened again
  Clock::time_point lastReopen_ = Clock::now();
  std::string opening_[kKinds];
};

// The server's resident memory and threads, sampled every 50 ms.
struct Usage {
  long peakRssKiB = 0, peakThreads = 0;
};

// CPU time the server has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void Sample(pid_t pid, Usage& u) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value;
  while (in >> key) {
    if (key == "VmRSS:" && in >> value) u.peakRssKiB = std::max(u.peakRssKiB, value);
    if (key == "Threads:" && in >> value) u.peakThreads = std::max(u.peakThreads, value);
    in.ignore(1 << 10, '\n');
  }
}

// One exchange on a new connection from 127.0.0.1: what came back, and the
// error that ended the reading (0 for the server's close).
struct Exchange {
  std::string answer;
  int error = 0;
};

Exchange Send(unsigned short port, const std::string& request) {
  Exchange e;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    e.error = errno;
  } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    e.error = errno;
  } else {
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) e.answer.append(buf, static_cast<size_t>(n));
    if (n < 0) e.error = errno;
  }
  ::close(fd);
  return e;
}

// Why an exchange failed, empty when its answer starts with want.
std::string Failure(const Exchange& e, std::string_view want) {
  if (e.answer.starts_with(want)) return {};
  if (e.answer.starts_with("HTTP/1.1 503")) return "503";
  if (e.error == ECONNRESET || e.error == EPIPE) return "reset";
  if (e.answer.empty()) return e.error == 0 ? "closed" : "no answer";
  return "other";
}

// How one normal exchange (or login and page) went: its time in ms, or why it failed.
struct Outcome {
  double ms = -1;
  std::string failure;
};

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// GET /login.
Outcome NormalRequest(unsigned short port) {
  auto start = Clock::now();
  Exchange e = Send(port, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string why = Failure(e, "HTTP/1.1 200 OK");
  if (!why.empty()) return {-1, why};
  return {Since(start), {}};
}

// The administrator's login, then the dashboard with the cookie it gave.
Outcome NormalSession(unsigned short port) {
  auto start = Clock::now();
  const std::string form = "username=admin&password=bench-password-1";
  Exchange login = Send(port, "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                  std::to_string(form.size()) + "\r\n\r\n" + form);
  std::string why = Failure(login, "HTTP/1.1 303");
  if (!why.empty()) return {-1, why};
  size_t at = login.answer.find("user-session=");
  if (at == std::string::npos) return {-1, "other"};
  std::string cookie = login.answer.substr(at, login.answer.find(';', at) - at);
  Exchange page = Send(port, "GET /network HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " +
                                 cookie + "\r\n\r\n");
  why = Failure(page, "HTTP/1.1 200 OK");
  if (!why.empty()) return {-1, why};
  return {Since(start), {}};
}

struct Latency {
  std::vector<double> ms;
  int failed = 0;
  std::map<std::string, int> why;  // failures by kind
  void Add(const Outcome& o) {
    if (o.ms >= 0) return ms.push_back(o.ms);
    ++failed;
    ++why[o.failure];
  }
  double Quantile(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size())))];
  }
  std::string Failures() const {
    std::string out;
    for (const auto& [k, n] : why) out += (out.empty() ? " (" : ", ") + k + " " + std::to_string(n);
    return out.empty() ? out : out + ")";
  }
};

void RunPhase(const testhttp::Console& console, unsigned short port, const Mix& mix,
              std::chrono::seconds length) {
  pid_t pid = console.Pid();
  rlimit before{};
  if (mix.fileLimit > 0) {
    ::prlimit(pid, RLIMIT_NOFILE, nullptr, &before);
    rlimit low{static_cast<rlim_t>(mix.fileLimit), before.rlim_max};  // the soft limit only
    if (::prlimit(pid, RLIMIT_NOFILE, &low, nullptr) != 0) std::perror("prlimit");
  }
  std::atomic<bool> done{false};
  double cpuBefore = CpuSeconds(pid);
  auto started = Clock::now();
  Usage usage;
  Latency during;
  std::thread sampler([&] {
    while (!done) {
      Sample(pid, usage);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::thread normal([&] {
    std::this_thread::sleep_for(1s);  // the swarm is up by then
    while (!done) {
      during.Add(mix.session ? NormalSession(port) : NormalRequest(port));
      std::this_thread::sleep_for(100ms);
    }
  });
  size_t held, closed, connects;
  {
    Swarm swarm(port, mix);
    swarm.Run(Clock::now() + length);
    held = swarm.Open();
    closed = swarm.closedByServer;
    connects = swarm.connects;
  }
  // Right after the attackers have gone.
  auto gone = Clock::now();
  double after = -1;
  while (after < 0 && Clock::now() - gone < 20s) after = NormalRequest(port).ms;
  double afterMs = std::chrono::duration<double, std::milli>(Clock::now() - gone).count();
  done = true;
  sampler.join();
  normal.join();
  double cpu = (CpuSeconds(pid) - cpuBefore) /
               std::chrono::duration<double>(Clock::now() - started).count() * 100.0;
  size_t tries = during.ms.size() + static_cast<size_t>(during.failed);
  std::printf(
      "%-36s peak RSS %5.1f MiB, threads %3ld, server CPU %3.0f%%; attacker connects %6zu, closed by server %6zu, "
      "held at end %4zu | normal %s: %3zu ok, %2d failed%s, success %5.1f%%, p50 %6.2f ms, p99 %7.2f ms, "
      "max %7.2f ms; first after the attack %7.2f ms\n",
      mix.name, static_cast<double>(usage.peakRssKiB) / 1024.0, usage.peakThreads, cpu, connects,
      closed, held, mix.session ? "login + /network" : "GET /login", during.ms.size(), during.failed,
      during.Failures().c_str(), tries == 0 ? 0.0 : 100.0 * static_cast<double>(during.ms.size()) / static_cast<double>(tries),
      during.Quantile(0.5), during.Quantile(0.99), during.Quantile(1.0), afterMs);
  std::fflush(stdout);
  if (mix.fileLimit > 0 && ::prlimit(pid, RLIMIT_NOFILE, &before, nullptr) != 0) std::perror("prlimit");
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 12);
  rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 12000) std::printf("warning: open-file limit %lu; the swarm needs ~9000\n", lim.rlim_cur);

  testhttp::Console console(testhttp::SetUpConfig("admin", "bench-password-1"),
                            argc > 2 ? argv[2] : TARNVEL_TEST_BINARY);
  if (!console.Running()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  unsigned short port = console.Port();
  const Mix mixes[] = {
      {"quiet (normal client alone)", {}},
      {"quiet, login + /network", {}, 0, 4, true},
      {"5000 slow clients", {{Kind::Slow, 5000}}},
      {"2000 unfinished bodies", {{Kind::LargeBody, 1000}, {Kind::FullBody, 1000}}},
      {"1000 uploads without a session", {{Kind::LargeUpload, 1000}}},
      {"1000 idle keep-alive", {{Kind::Idle, 1000}}},
      {"all at once, with 500 garbage",
       {{Kind::Slow, 5000}, {Kind::LargeBody, 1000}, {Kind::FullBody, 1000}, {Kind::Idle, 1000},
        {Kind::Garbage, 500}}},
      {"open-file limit 64, 1000 idle", {{Kind::Idle, 1000}}, 64},
      // Eight addresses fill the cap in all: the worst case of memory, and
      // the normal client is turned away while it lasts.
      {"cap in all: 1000 bodies, 8 addrs", {{Kind::FullBody, 1000}}, 0, 8},
      // Twenty addresses, more than their shares add up to: the cap in all is
      // reached with connections that hold a slot without a request.
      {"20 addrs: 1000 silent", {{Kind::Silent, 1000}}, 0, 20, true},
      {"20 addrs: 1000 idle keep-alive", {{Kind::Idle, 1000}}, 0, 20, true},
      {"20 addrs: 1000 slow", {{Kind::Slow, 1000}}, 0, 20, true},
      {"20 addrs: 500 each silent/idle/slow",
       {{Kind::Silent, 500}, {Kind::Idle, 500}, {Kind::Slow, 500}}, 0, 20, true},
  };
  std::string only = argc > 3 ? argv[3] : "";
  for (const Mix& m : mixes) {
    if (std::string(m.name).find(only) != std::string::npos) RunPhase(console, port, m, length);
  }
  return 0;
}
