// The tunnel start as the network page's start button runs it (the owner's
// TunnelStart on a marked device, configuration file read and traffic folded
// included) with 0 to 10,000 stored peers, beside the one-command-per-peer
// sequence (every peer through WgPeerAdd, twice) that the start used before
// peers went in one batch (up to 250 peers); then a peer save's tunnel step
// (TunnelPutPeer) at 1,000 and 10,000 peers on the running device. Built with
// -DSTART_BENCH_BEFORE it calls the earlier interfaces, to measure a tree
// from before the single round and the connected route. Each start gets a fresh wireguard-go device in a network and
// mount namespace of the benchmark's own (a default route over a veth pair, a
// private /run, and /etc under an overlay whose changes stay in that /run), so
// the host is never touched. The real ip, wg and wireguard-go run; nothing is
// faked. With `limits`, only the starts with every peer limited each way (an
// HTB class and u32 filters per peer on wg0 and its ifb device) and a limited
// peer's save, which changes its limits. Needs root and /dev/net/tun; run by
// hand: build/bench/start_bench [rounds] [save|limits] (save: only the peer saves)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_network.h"
#include "config/identity.h"
#include "internal/device/interface.h"
#include "internal/device/peer_batch.h"
#include "internal/device/peers.h"
#include "internal/host/command_text.h"
#include "internal/host/runner.h"
#include "internal/tunnel/mark.h"
#include "internal/tunnel/owner.h"
#include "config/settings.h"
#include "lib/log/log.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool Run(const host::Argv& argv) {
  auto ran = host::RunArgvString(argv);
  if (!ran) std::fprintf(stderr, "%s: %s\n", host::CommandText(argv).c_str(), ran.error().reason.c_str());
  return ran.has_value();
}

// Namespaces, private /run and /etc, and a default route through a veth pair.
bool Isolate() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0) {
    std::fprintf(stderr, "namespaces: needs root\n");
    return false;
  }
  ::mkdir("/run/etc-upper", 0755);
  ::mkdir("/run/etc-work", 0755);
  if (::mount("overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=/run/etc-upper,workdir=/run/etc-work") != 0) {
    std::fprintf(stderr, "overlay on /etc failed\n");
    return false;
  }
  ::mkdir("/etc/wireguard", 0700);
  for (const host::Argv& argv : bench::DefaultRouteCommands()) {
    if (!Run(argv)) return false;
  }
  return true;
}

// The stored configuration: a mix of what peers hold (a preshared key on every
// fourth, an endpoint and keep-alive on every third, an IPv6 network on every
// second, every fifth disabled unless allEnabled).
config::Config Stored(int peers, bool allEnabled = false, bool limited = false) {
  config::Config c;
  c.Username = "admin";
  c.Password = "$2a$10$abcdefghijklmnopqrstuuJ1Lp3Jz0T9kZB6hFzJvGZr9s5u7s1yG";
  c.WgInterface = "wg0";
  c.NetworkCIDR = "10.6.0.0/16";
  c.WgSelf = *config::NewWgSelf();
  c.WgSelf.Address = "10.6.0.1";  // bare, as setup stores it
  c.WgSelf.ListenPort = "51820";
  c.WgPeersNull = false;
  for (int i = 0; i < peers; ++i) {
    config::WgPeer p = *config::NewWgPeer();
    p.Enabled = allEnabled || i % 5 != 0;
    p.Name = "peer" + std::to_string(i);
    p.AllowedIPs = "10.6." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200) + "/32";
    char v6[32];
    std::snprintf(v6, sizeof v6, ", fd00::%x/128", i + 2);  // a group holds four hex digits
    if (i % 2 == 0) p.AllowedIPs += v6;
    if (i % 4 == 0) p.PresharedKey = config::NewKeyPair()->PublicKey;
    if (limited) {
      p.RateDown = "5";
      p.RateUp = "2";
    }
    if (i % 3 == 0) {
      p.FQDN = "127.0.0." + std::to_string(1 + i % 200);
      p.ListenPort = std::to_string(40000 + i);
      p.PersistentKeepalive = "25";
    }
    c.WgPeers.push_back(p);
  }
  return c;
}

// A fresh wireguard-go device wg0 (not yet up, no address): what the start
// meets when the kernel has no WireGuard of its own.
struct Device {
  pid_t pid = -1;
  Device() {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char prog[] = "wireguard-go", fg[] = "-f", name[] = "wg0";
    char* argv[] = {prog, fg, name, nullptr};
    if (posix_spawnp(&pid, prog, &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    struct stat st {};
    for (int i = 0; i < 200 && ::stat("/run/wireguard/wg0.sock", &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Device() {
    if (pid <= 0) return;
    host::RunArgvString({"ip", "link", "delete", "dev", "wg0"});
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// What the start left: peers on the device and routes through it.
std::string Outcome() {
  auto count = [](const host::Argv& argv) {
    std::string out = host::RunArgvStdOut(argv, host::kToolLimit, size_t{64} << 20).output;
    return std::count(out.begin(), out.end(), '\n');
  };
  return std::to_string(count({"wg", "show", "wg0", "peers"})) + " peers, " +
         std::to_string(count({"ip", "-4", "route", "show", "dev", "wg0"}) +
                        count({"ip", "-6", "route", "show", "dev", "wg0"})) +
         " routes";
}

// The HTB classes of the peers' limits on wg0 and its ifb device.
std::string Classes() {
  std::string out = host::RunArgvStdOut({"tc", "class", "show", "dev", "wg0"}, host::kToolLimit, size_t{64} << 20).output +
                    host::RunArgvStdOut({"tc", "class", "show", "dev", "ifb-wg0"}, host::kToolLimit, size_t{64} << 20).output;
  return std::to_string(std::count(out.begin(), out.end(), '\n'));
}

// The start before peers went in one batch: WgStart's steps and the page's
// second round, every peer through WgPeerAdd.
void StartOnePerPeer(const config::Config& c) {
  for (int round = 0; round < 2; ++round) {
#ifdef START_BENCH_BEFORE
    device::WgIfSetup(c.WgInterface, c.WgSelf);
#else
    device::WgIfSetup(c.WgInterface, c.WgSelf.Address);
#endif
    if (round == 0) device::WgPostUp(c.WgSelf, std::chrono::steady_clock::now() + host::kHooksLimit);
    (void)device::WgSelfAdd(c.WgInterface, c.WgSelf);
    for (const config::WgPeer& peer : c.WgPeers) (void)device::WgPeerAdd(c.WgInterface, peer);
  }
}

// The file stored and wg0 marked as this console's: what the owner finds
// when its Start is pressed on a tunnel it made.
void StoreAndMark(const config::Config& c) {
  if (auto saved = c.Save(); !saved) std::fprintf(stderr, "save: %s\n", saved.error().reason.c_str());
  (void)tunnel::MarkOwned("wg0");
}

// The dashboard's Start, as the page calls it.
void StartFromPage(const config::Config&) {
#ifdef START_BENCH_BEFORE
  tunnel::TunnelStart(true);
#else
  tunnel::TunnelStart();
#endif
}

double Median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void Measure(const char* what, int peers, int rounds, const std::function<void(const config::Config&)>& start,
             bool allEnabled = false, bool limited = false) {
  config::Config c = Stored(peers, allEnabled, limited);
  std::vector<double> ms;
  std::string outcome;
  for (int r = 0; r < rounds; ++r) {
    Device dev;
    if (dev.pid <= 0) {
      std::fprintf(stderr, "wireguard-go cannot start\n");
      return;
    }
    StoreAndMark(c);
    auto t0 = Clock::now();
    start(c);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    outcome = Outcome();
    if (limited) outcome += ", " + Classes() + " classes";
    tunnel::TunnelStop();
  }
  std::printf("%-26s %5d peers: median %8.1f ms  min %8.1f ms  (%s)\n", what, peers, Median(ms),
              *std::min_element(ms.begin(), ms.end()), outcome.c_str());
  std::fflush(stdout);
}

// A peer save's tunnel step on the running tunnel of c, each round's save
// made by change (which saves the file when it changes it) and given the
// peer's record from before it; the peer is c's second. what names it, note
// follows the figures.
void MeasureSaves(const char* what, config::Config c, int rounds,
                  const std::function<config::WgPeer(config::Config&, int round)>& change,
                  const std::function<std::string()>& note) {
  Device dev;
  StoreAndMark(c);
  tunnel::TunnelStart();
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    config::WgPeer before = change(c, r);
    auto t0 = Clock::now();
    tunnel::TunnelPutPeer(c.WgPeers[1].ID, before);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("%-26s %5zu peers: median %8.1f ms  min %8.1f ms%s\n", what, c.WgPeers.size(), Median(ms),
              *std::min_element(ms.begin(), ms.end()), note().c_str());
  std::fflush(stdout);
  tunnel::TunnelStop();
}

// The stored peer put on as stored, its record before the save given (a changed keep-alive).
void MeasureSave(int peers, int rounds) {
  auto keepalive = [](config::Config& c, int) {
    config::WgPeer before = c.WgPeers[1];
    before.PersistentKeepalive = std::to_string(0);  // (a literal trips a false -Wrestrict of GCC 12 here)
    return before;
  };
  MeasureSaves("peer save (tunnel step)", Stored(peers), rounds, keepalive, [] { return std::string(); });
}

// Every peer limited: the peer's limits changed (3 and 5 Mbit/s down in
// turn), its class and filters alone made anew.
void MeasureLimitSave(int peers, int rounds) {
  auto limit = [](config::Config& c, int r) {
    config::WgPeer before = c.WgPeers[1];
    c.WgPeers[1].RateDown = r % 2 == 0 ? "3" : "5";
    if (auto saved = c.Save(); !saved) std::fprintf(stderr, "save: %s\n", saved.error().reason.c_str());
    return before;
  };
  MeasureSaves("limited peer save", Stored(peers, true, true), rounds, limit,
               [] { return "  (" + Classes() + " classes)"; });
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!Isolate()) return 1;
  ::mkdir("/run/start-bench", 0700);
  config::ConfigFile = "/run/start-bench/tarnvel.json";
  // The start's log is not the measure; what the speed limits could not do is shown.
  lib::log::SetSink([](std::string_view line) {
    bool failed = line.find("speed limits: tc") != std::string_view::npos ||
                  line.find("speed limits: not applied") != std::string_view::npos;
    if (failed) std::fprintf(stderr, "%.*s\n", static_cast<int>(std::min<size_t>(line.size(), 600)), line.data());
  });
  bool savesOnly = argc > 2 && std::string(argv[2]) == "save";
  if (argc > 2 && std::string(argv[2]) == "limits") {
    for (int peers : {1000, 10000}) {
      Measure("Start, none limited", peers, rounds, StartFromPage, true);
      Measure("Start, all limited", peers, rounds, StartFromPage, true, true);
    }
    MeasureLimitSave(10000, 5 * rounds);
    return 0;
  }
  for (int peers : {0, 50, 250, 1000, 10000}) {
    if (savesOnly) break;
    Measure("dashboard Start", peers, rounds, StartFromPage);
    if (peers <= 250) Measure("one command per peer", peers, rounds, StartOnePerPeer);
  }
  if (!savesOnly) Measure("dashboard Start, all on", 10000, rounds, StartFromPage, true);
  for (int peers : {1000, 10000}) MeasureSave(peers, 5 * rounds);
  return 0;
}
