// What guessed share-link tokens cost the console: the real binary with one
// live link, sent guesses from many loopback addresses, each address on one
// kept-alive connection (GET and POST in turn), in two rounds: 10,000
// addresses guessing once each (every guess a lookup and a 404), and 1,000
// addresses guessing ten times each (five 404s each, then the throttle's
// 429s). For each round it prints the answers by status, the wall time and
// the guesses per second, the console's processor time in all and per guess,
// and its resident memory and threads before and after; last, whether the
// link still opens.
//
//   build/bench/share_guess_bench [binary, default tarnvel-test]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "config/identity.h"
#include "bench/proc_status.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/token_guesses.h"

namespace {

using Clock = std::chrono::steady_clock;

// The processor time pid has used, user and system, in milliseconds.
double CpuMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return 1000.0 * double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::string FileWithOnePeer() {
  config::Config c = config::Decode(testhttp::SetUpConfig("admin", "pw"), nullptr);
  c.WgSelf.FQDN = "vpn.example.org";
  config::WgPeer p = *config::NewWgPeer();
  p.Name = "Phone";
  p.Address = "10.6.0.2";
  p.AllowedIPs = "10.6.0.2/32";
  c.WgPeers = {p};
  c.WgPeersNull = false;
  return config::Encode(c);
}

void Round(const testhttp::Console& console, int addresses, int perAddress, unsigned seed) {
  pid_t pid = console.Pid();
  long rssBefore = bench::StatusKiB(pid, "VmRSS");
  double cpuBefore = CpuMillis(pid);
  auto start = Clock::now();
  std::map<int, int> statuses = testing_support::GuessTokens(console.Port(), addresses, perAddress, seed);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = CpuMillis(pid) - cpuBefore;
  int guesses = addresses * perAddress;
  std::printf("\n%d addresses x %d guesses:", addresses, perAddress);
  for (const auto& [status, count] : statuses) std::printf(" %d x%d", status, count);
  std::printf("\n  wall %.2f s, %.0f guesses/s; console CPU %.0f ms, %.1f us a guess\n", wall, guesses / wall, cpu,
              1000.0 * cpu / guesses);
  std::printf("  RSS %ld -> %ld KiB (peak %ld KiB), threads %ld\n", rssBefore, bench::StatusKiB(pid, "VmRSS"),
              bench::StatusKiB(pid, "VmHWM"), bench::StatusKiB(pid, "Threads"));
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : TARNVEL_TEST_BINARY;
  testhttp::Console console(FileWithOnePeer(), binary);
  if (!console.Running()) {
    std::fprintf(stderr, "the console did not start: %s\n", console.Log().c_str());
    return 1;
  }
  std::string cookie = console.LoginCookie("admin", "pw");
  std::string id = console.ConfigRecord().WgPeers.at(0).ID;
  testhttp::Response made = console.Post("/peer/" + id + "/share", "action=make&opens=2", cookie);
  std::string link = testhttp::ElementText(made.body, "share-link");
  std::string path = link.substr(link.find("/share/"));
  std::printf("%s, one live link; the console at %ld KiB resident after the link was made\n", binary.c_str(),
              bench::StatusKiB(console.Pid(), "VmRSS"));
  Round(console, 10000, 1, 1);
  Round(console, 1000, 10, 2);
  testhttp::Call open{"GET", path, "", "", {}, "127.0.0.1"};
  std::printf("\nthe link afterwards: GET %d\n", console.Do(open).status);
  return 0;
}
