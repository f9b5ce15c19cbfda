// The console's per-request work: the address pool of a usual and of a large
// network, the session cookie, the router's match, and a whole login page
// (both templates parsed afresh, as every page request does).
#include <benchmark/benchmark.h>

#include <ctime>

#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/tools/iptools.h"
#include "lib/http/router.h"
#include "utils/session.h"

namespace {

void BM_PoolOf24(benchmark::State& state) {
  std::vector<std::string> inUse{"192.168.99.1"};
  for (int i = 2; i < 200; ++i) inUse.push_back("192.168.99." + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(tools::FreeAddresses("192.168.99.0/24", inUse));
}
BENCHMARK(BM_PoolOf24);

void BM_PoolOfLargeNetworks(benchmark::State& state) {
  const char* cidr = state.range(0) == 0 ? "10.0.0.0/8" : "fd00::/64";
  for (auto _ : state) benchmark::DoNotOptimize(tools::FreeAddresses(cidr, {"10.0.0.1"}));
}
BENCHMARK(BM_PoolOfLargeNetworks)->Arg(0)->Arg(1);

void BM_SessionRoundTrip(benchmark::State& state) {
  std::string key(32, 'k');
  boost::json::object values{{"Auth", utils::AuthValue({"admin", true, true})}, {"ReturnURI", "/peer/abc"}};
  for (auto _ : state) {
    auto v = utils::EncodeSessionValue(key, values, std::time(nullptr));
    benchmark::DoNotOptimize(utils::DecodeSessionValue(key, *v, std::time(nullptr)));
  }
}
BENCHMARK(BM_SessionRoundTrip);

void BM_RouteMatch(benchmark::State& state) {
  handlers::PublishTrees();
  lib::http::Router rtr;
  handlers::Routes(rtr);
  for (auto _ : state) {
    std::map<std::string, std::string> vars;
    benchmark::DoNotOptimize(rtr.Match("/peer/0123456789abcdefghij/file/phone.conf", vars));
  }
}
BENCHMARK(BM_RouteMatch);

void BM_LoginPage(benchmark::State& state) {
  handlers::PublishTrees();
  for (auto _ : state) {
    lib::http::ResponseWriter w;
    handlers::renderTemplate(w, "login", handlers::PageData{{"Auth", handlers::AuthData({})}});
    benchmark::DoNotOptimize(w.body());
  }
}
BENCHMARK(BM_LoginPage);

}  // namespace
