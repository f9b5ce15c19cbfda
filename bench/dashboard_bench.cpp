// The dashboard and the new-peer page of the real binary against files of
// 50, 1,000 and 10,000 peers (a /16 client network, no tunnel, the host tools
// faked: a curl that answers at once, so nothing leaves the machine). Each
// page is asked for 21 times over loopback with gzip accepted; prints the
// median time per page, the gzipped and the plain size of the page. The
// first view comes 2.5 s after the login, past the time in which every read
// decodes the file again after a write.
//
//   build/bench/dashboard_bench [binary, default tarnvel-test] [peer counts...]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/identity.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kViews = 21;

std::string FileOf(int peers) {
  config::Config c;
  std::string err;
  c = config::Decode(testhttp::SetUpConfig("admin", "pw"), &err);
  c.NetworkCIDR = "10.6.0.0/16";
  c.WgSelf.Name = "WG Server";
  c.WgSelf.AllowedIPs = "10.6.0.0/16";
  for (int i = 0; i < peers; ++i) {
    config::WgPeer p = *config::NewWgPeer();
    p.Name = "Peer number " + std::to_string(i);
    p.Address = "10.6." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256);
    p.AllowedIPs = p.Address + "/32";
    p.PersistentKeepalive = "25";
    if (i % 10 == 0) p.Expires = "2031-01-01";
    c.WgPeers.push_back(p);
  }
  c.WgPeersNull = false;
  return config::Encode(c);
}

size_t Inflated(const std::string& gz) {
  z_stream s{};
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return 0;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s.avail_in = static_cast<uInt>(gz.size());
  size_t total = 0;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    total += sizeof buf - s.avail_out;
  }
  inflateEnd(&s);
  return total;
}

struct Figures {
  double ms = 0;
  size_t gzipped = 0, plain = 0;
  int status = 0;
};

Figures Measure(const testhttp::Console& c, const std::string& cookie, const std::string& target) {
  testhttp::Call call;
  call.target = target;
  call.cookie = cookie;
  call.headers = {{"Accept-Encoding", "gzip"}};
  std::vector<double> times;
  Figures f;
  for (int i = 0; i < kViews; ++i) {
    auto start = Clock::now();
    testhttp::Response r = c.Do(call);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    f.status = r.status;
    f.gzipped = r.body.size();
    f.plain = r.Header("Content-Encoding") == "gzip" ? Inflated(r.body) : r.body.size();
  }
  std::sort(times.begin(), times.end());
  f.ms = times[kViews / 2];
  return f;
}

void Print(int peers, const char* page, const Figures& f) {
  std::printf("| %6d | %-14s | %8.2f ms | %7.1f KiB | %8.1f KiB | %d |\n", peers, page, f.ms,
              static_cast<double>(f.gzipped) / 1024, static_cast<double>(f.plain) / 1024, f.status);
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : TARNVEL_TEST_BINARY;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {50, 1000, 10000};
  std::printf("| peers | page | median of %d | gzipped | plain | status |\n|---|---|---|---|---|---|\n", kViews);
  for (int peers : counts) {
    testhttp::Console c(FileOf(peers), binary);
    if (!c.Running()) {
      std::fprintf(stderr, "the server did not start with %d peers\n%s\n", peers, c.Log().c_str());
      return 1;
    }
    testhttp::FakeTool(c, "curl", "printf 203.0.113.7");
    std::string cookie = c.LoginCookie("admin", "pw");
    // A read within 2 s of the file's last write decodes it again: wait that
    // out, so the figures are the pages' own.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    Print(peers, "dashboard", Measure(c, cookie, "/network"));
    Print(peers, "by name, p.2", Measure(c, cookie, "/network?page=2&sort=name"));
    Print(peers, "search+filter", Measure(c, cookie, "/network?q=peer+number+9&filter=offline&sort=traffic"));
    Print(peers, "new-peer page", Measure(c, cookie, "/peer"));
    std::fflush(stdout);
  }
  return 0;
}
