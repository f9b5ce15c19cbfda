// The configuration is decoded once and shared while the file is unchanged,
// and rewritten whole on every change: how long encoding, decoding, a read
// and a save take for a file of 50 peers, and a read and a peer save with the
// reads that follow it at 1,000 and 5,000 peers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "config/identity.h"
#include "config/settings.h"

namespace {

config::Config WithPeers(int peers) {
  config::Config c = *config::GetConfig().value();  // made with defaults
  c.NetworkCIDR = "10.6.0.0/16";
  for (int i = 0; i < peers; ++i) {
    config::WgPeer p = config::NewWgPeer().value();
    p.Name = "peer " + std::to_string(i);
    p.Address = "10.6." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256) + "/32";
    p.AllowedIPs = "192.168.99.0/24, 10.0.0.0/8";
    c.WgPeers.push_back(p);
  }
  return c;
}

config::Config FiftyPeers() { return WithPeers(50); }

// Points the global config::ConfigFile into a directory named after the process id, so parallel
// runs do not share a file. The destructor removes the directory but leaves the path set, so each
// benchmark that needs the file makes its own.
struct TempConfigFile {
  std::filesystem::path dir;
  TempConfigFile() {
    dir = std::filesystem::temp_directory_path() / ("tarnvel-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    config::ConfigFile = (dir / "tarnvel.json").string();
  }
  ~TempConfigFile() { std::filesystem::remove_all(dir); }
};

void BM_Encode(benchmark::State& state) {
  TempConfigFile tmp;
  config::Config c = FiftyPeers();
  for (auto _ : state) benchmark::DoNotOptimize(config::Encode(c));
  state.SetLabel(std::to_string(config::Encode(c).size()) + " bytes");
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  TempConfigFile tmp;
  std::string text = config::Encode(FiftyPeers());
  for (auto _ : state) benchmark::DoNotOptimize(config::Decode(text, nullptr));
}
BENCHMARK(BM_Decode);

void BM_GetConfig(benchmark::State& state) {
  TempConfigFile tmp;
  (void)FiftyPeers().Save();
  // The save comes before the loop, so only the reading back is timed.
  for (auto _ : state) benchmark::DoNotOptimize(config::GetConfig());
}
BENCHMARK(BM_GetConfig);

void BM_Save(benchmark::State& state) {
  TempConfigFile tmp;
  config::Config c = FiftyPeers();
  for (auto _ : state) benchmark::DoNotOptimize(c.Save());
}
BENCHMARK(BM_Save);

// A read of an unchanged file of range(0) peers: one stat, the shared record.
void BM_ReadUnchanged(benchmark::State& state) {
  TempConfigFile tmp;
  (void)WithPeers(static_cast<int>(state.range(0))).Save();
  (void)config::GetConfig();
  for (auto _ : state) benchmark::DoNotOptimize(config::GetConfig());
}
BENCHMARK(BM_ReadUnchanged)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// One peer renamed as the peer page saves it, then the reads a save and its
// answer make (the reference file, the tunnel, the session guard and the
// dashboard after the redirect). The label tells how many of those reads
// decoded the file again instead of taking the record the save published.
void BM_PeerSaveAndTheReadsAfterIt(benchmark::State& state) {
  TempConfigFile tmp;
  int peers = static_cast<int>(state.range(0));
  (void)WithPeers(peers).Save();
  std::string id = config::GetConfig().value()->WgPeers[peers / 2].ID;
  int round = 0, reads = 0, decoded = 0;
  for (auto _ : state) {
    auto saved = config::UpdateConfig([&](config::Config& c) -> lib::Result<void> {
      for (config::WgPeer& p : c.WgPeers) {
        if (p.ID == id) p.Name = "renamed " + std::to_string(++round);
      }
      return {};
    });
    if (!saved) return state.SkipWithError(saved.error().reason.c_str());
    for (int i = 0; i < 4; ++i) {
      auto read = config::GetConfig();
      benchmark::DoNotOptimize(config::ReadAccount());
      ++reads;
      decoded += !read || *read != *saved;
    }
  }
  state.SetLabel(std::to_string(decoded) + " of " + std::to_string(reads) + " reads decoded");
}
BENCHMARK(BM_PeerSaveAndTheReadsAfterIt)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// FiftyPeers pays this cost fifty times, outside the timed loops.
void BM_NewWgPeer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(config::NewWgPeer());
}
BENCHMARK(BM_NewWgPeer);

}  // namespace
