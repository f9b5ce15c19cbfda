// The console's per-request work: the address pool of a usual and of a large
// network, the session cookie, the router's match, and a whole login page
// (both templates parsed afresh, as every page request does).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <thread>

#include "access/session.h"
#include "config/settings.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/net/address_pool.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "tests/support/free_port.h"

namespace {

void BM_PoolOf24(benchmark::State& state) {
  std::vector<std::string> inUse{"192.168.99.1"};
  for (int i = 2; i < 200; ++i) inUse.push_back("192.168.99." + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(net::FreeAddresses("192.168.99.0/24", inUse));
}
BENCHMARK(BM_PoolOf24);

void BM_PoolOfLargeNetworks(benchmark::State& state) {
  const char* cidr = state.range(0) == 0 ? "10.0.0.0/8" : "fd00::/64";
  for (auto _ : state) benchmark::DoNotOptimize(net::FreeAddresses(cidr, {"10.0.0.1"}));
}
BENCHMARK(BM_PoolOfLargeNetworks)->Arg(0)->Arg(1);

void BM_SessionRoundTrip(benchmark::State& state) {
  std::string key(32, 'k');
  boost::json::object values{{"Auth", gate::AuthValue({"admin", true, true})}, {"ReturnURI", "/peer/abc"}};
  for (auto _ : state) {
    auto v = gate::EncodeSessionValue(key, key, values, std::time(nullptr), 600);
    benchmark::DoNotOptimize(gate::DecodeSessionValue(key, key, *v, std::time(nullptr)));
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

// The console's router served over loopback on one keep-alive connection:
// the cost of one small request through the whole server.
unsigned short ServeConsoleOnce() {
  static unsigned short port = [] {
    unsigned short p = testing_support::FreePort();
    // Pages read the configuration: a file of the benchmark's own, never /etc's.
    config::ConfigFile = "/tmp/tarnvel-web-bench.json";
    handlers::PublishTrees();
    static lib::http::Router rtr;
    handlers::Routes(rtr);
    std::thread([p] { lib::http::ListenAndServe("127.0.0.1:" + std::to_string(p), rtr.AsHandler()); })
        .detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return p;
  }();
  return port;
}

void BM_ServeOverLoopback(benchmark::State& state) {
  namespace bhttp = boost::beast::http;
  const char* target = state.range(0) == 0 ? "/css/layout-local.css" : "/login";
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), ServeConsoleOnce()});
  boost::beast::flat_buffer buf;
  for (auto _ : state) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(sock, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    benchmark::DoNotOptimize(res.body());
  }
  state.SetLabel(target);
}
BENCHMARK(BM_ServeOverLoopback)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
