// The dashboard with 50 peers and the tunnel running, split by step: the host
// probes (route and MTU from rtnetlink, forwarding from /proc/sys, the running
// state from the control client), the live status read (GetWGCache), the
// render, and the whole page (the devices read once, as the page does, and
// folded into a full 90-day traffic history). The tunnel is a real wireguard-go device in a
// network and mount namespace of the benchmark's own (a default route over a veth pair,
// a private /run for the control socket), so the host is never touched.
// The public-address lookup is the one faked tool (a curl on PATH that answers
// at once): nothing leaves the machine. Needs root and /dev/net/tun; run by
// hand: build/bench/network_bench
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/bench_network.h"
#include "config/identity.h"
#include "handlers/handlers.h"
#include "handlers/network.h"
#include "internal/device/status.h"
#include "internal/host/command_text.h"
#include "internal/host/runner.h"
#include "internal/traffic/store.h"

extern char** environ;

namespace {

constexpr int kPeers = 50;

struct Tunnel {
  config::Config cfg;
  pid_t daemon = -1;
  bool ok = false;
  std::string why;

  ~Tunnel() {
    if (daemon <= 0) return;
    host::RunArgvString({"ip", "link", "delete", "dev", "wg0"});
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
  }
};

bool Run(const host::Argv& argv, std::string& why) {
  auto ran = host::RunArgvString(argv);
  if (!ran) why = host::CommandText(argv) + ": " + ran.error().reason;
  return ran.has_value();
}

// A curl that answers the public address at once, first on PATH (in the
// private /run, gone with the namespace).
bool FakeCurl(Tunnel& t) {
  const char* dir = "/run/tarnvel-bench-bin";
  std::string script = std::string(dir) + "/curl";
  FILE* f = (::mkdir(dir, 0700) == 0) ? std::fopen(script.c_str(), "w") : nullptr;
  if (!f) return void(t.why = "cannot write the fake curl"), false;
  std::fputs("#!/bin/sh\nprintf 203.0.113.7\n", f);
  std::fclose(f);
  ::chmod(script.c_str(), 0755);
  std::string path = std::string(dir) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  return true;
}

// The namespaces, the default route, wg0 run by wireguard-go, its key and 50 peers.
void Build(Tunnel& t) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
    t.why = "namespaces: needs root";
    return;
  }
  if (!FakeCurl(t)) return;
  for (const host::Argv& argv : bench::DefaultRouteCommands()) {
    if (!Run(argv, t.why)) return;
  }
  char prog[] = "wireguard-go", fg[] = "-f", name[] = "wg0";
  char* argv[] = {prog, fg, name, nullptr};
  if (posix_spawnp(&t.daemon, prog, nullptr, nullptr, argv, environ) != 0) {
    t.why = "wireguard-go cannot start";
    return;
  }
  for (int i = 0; i < 100 && !host::RunArgvString({"wg", "show", "wg0"}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto self = config::NewWgSelf();
  if (!self) return void(t.why = self.error().reason);
  t.cfg.WgInterface = "wg0";
  t.cfg.NetworkCIDR = "10.6.0.0/24";
  t.cfg.WgSelf = *self;
  t.cfg.WgSelf.Name = "bench";
  t.cfg.WgSelf.Address = "10.6.0.1/24";
  t.cfg.WgSelf.ListenPort = "51820";
  t.cfg.WgPeersNull = false;
  for (int i = 0; i < kPeers; ++i) {
    auto p = config::NewWgPeer();
    if (!p) return void(t.why = p.error().reason);
    p->Name = "peer " + std::to_string(i);
    p->Enabled = i % 5 != 0;
    p->Address = "10.6.0." + std::to_string(i + 2);
    p->AllowedIPs = p->Address + "/32";
    t.cfg.WgPeers.push_back(*p);
    if (!Run({"wg", "set", "wg0", "peer", p->PublicKey, "allowed-ips", p->AllowedIPs}, t.why)) return;
  }
  if (!Run({"ip", "address", "add", "dev", "wg0", "10.6.0.1/24"}, t.why)) return;
  if (!Run({"ip", "link", "set", "up", "dev", "wg0"}, t.why)) return;
  // A full history: every peer with traffic on each of the kept days.
  traffic::TrafficState history;
  int64_t today = traffic::DayNumber(lib::Time::Now());
  for (const config::WgPeer& p : t.cfg.WgPeers) {
    traffic::PeerTraffic& h = history[p.ID];
    h.key = p.PublicKey;
    for (int64_t d = today - traffic::kTrafficDays + 1; d <= today; ++d) h.days.push_back({d, 123456789, 98765432});
  }
  traffic::TrafficReset(std::move(history));
  t.ok = device::GetWGCache().size() == kPeers;
  if (!t.ok) t.why = "the status read does not list the 50 peers";
}

Tunnel& TheTunnel() {
  static Tunnel t;
  static bool built = [] {
    handlers::PublishTrees();
    Build(t);
    return true;
  }();
  (void)built;
  return t;
}

#define NEED_TUNNEL(state)                                      \
  Tunnel& t = TheTunnel();                                      \
  if (!t.ok) return state.SkipWithError(t.why.c_str())

void BM_NetworkProbes(benchmark::State& state) {
  NEED_TUNNEL(state);
  for (auto _ : state) benchmark::DoNotOptimize(handlers::ProbeNetwork(t.cfg, device::ReadWgDevices()));
}
BENCHMARK(BM_NetworkProbes)->Unit(benchmark::kMillisecond);

void BM_NetworkStatusRead(benchmark::State& state) {
  NEED_TUNNEL(state);
  for (auto _ : state) benchmark::DoNotOptimize(device::GetWGCache());
}
BENCHMARK(BM_NetworkStatusRead)->Unit(benchmark::kMillisecond);

void BM_NetworkRender(benchmark::State& state) {
  NEED_TUNNEL(state);
  device::WgDevices devices = device::ReadWgDevices();
  handlers::NetworkProbes probes = handlers::ProbeNetwork(t.cfg, devices);
  auto cache = device::GetWGCache();
  auto kept = [&](std::span<const config::WgPeer* const> peers) {
    return traffic::TrafficUsageOf(peers, devices, t.cfg.WgInterface, lib::Time::Now());
  };
  gate::Auth auth{"admin", true, true};
  size_t bytes = 0;
  for (auto _ : state) {
    lib::http::ResponseWriter w;
    handlers::renderTemplate(w, "network", handlers::NetworkData(auth, t.cfg, probes, cache, kept));
    bytes = w.body().size();
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NetworkRender)->Unit(benchmark::kMillisecond);

void BM_NetworkWholePage(benchmark::State& state) {
  NEED_TUNNEL(state);
  gate::Auth auth{"admin", true, true};
  for (auto _ : state) {
    lib::http::ResponseWriter w;
    device::WgDevices devices = device::ReadWgDevices();
    handlers::NetworkProbes probes = handlers::ProbeNetwork(t.cfg, devices);
    lib::Time now = lib::Time::Now();
    auto cache = device::GetWGCache(devices, now);
    auto kept = [&](std::span<const config::WgPeer* const> peers) {
      return traffic::TrafficUsageOf(peers, devices, t.cfg.WgInterface, now);
    };
    handlers::renderTemplate(w, "network", handlers::NetworkData(auth, t.cfg, probes, cache, kept));
    benchmark::DoNotOptimize(w.body());
  }
}
BENCHMARK(BM_NetworkWholePage)->Unit(benchmark::kMillisecond);

}  // namespace
