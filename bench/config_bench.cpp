// The configuration is read and decoded whole on every page request and
// rewritten whole on every change: how long both take for a file of 50 peers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "config/identity.h"
#include "config/settings.h"

namespace {

config::Config FiftyPeers() {
  config::Config c = *config::GetConfig().value();  // made with defaults
  for (int i = 0; i < 50; ++i) {
    config::WgPeer p = config::NewWgPeer().value();
    p.Name = "peer " + std::to_string(i);
    p.Address = "192.168.99." + std::to_string(i + 2) + "/32";
    p.AllowedIPs = "192.168.99.0/24, 10.0.0.0/8";
    c.WgPeers.push_back(p);
  }
  return c;
}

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
  for (auto _ : state) benchmark::DoNotOptimize(config::GetConfig());
}
BENCHMARK(BM_GetConfig);

void BM_Save(benchmark::State& state) {
  TempConfigFile tmp;
  config::Config c = FiftyPeers();
  for (auto _ : state) benchmark::DoNotOptimize(c.Save());
}
BENCHMARK(BM_Save);

void BM_NewWgPeer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(config::NewWgPeer());
}
BENCHMARK(BM_NewWgPeer);

}  // namespace
