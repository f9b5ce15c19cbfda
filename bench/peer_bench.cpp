// The peer page's work: the QR image of a typical profile, and a whole peer
// page (file read and decoded, pool computed, client view, both templates
// parsed and rendered) with 250 peers in the file; the server view of the
// same file, as the reference file gets it.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "config/identity.h"
#include "config/settings.h"
#include "handlers/handlers.h"
#include "handlers/peer_view.h"
#include "internal/wgconf/wg_text.h"
#include "lib/qr/qr_png.h"

namespace {

config::Config FileOf(int peers) {
  config::Config c;
  c.Username = "admin";
  c.NetworkCIDR = "10.6.0.0/23";
  c.WgInterface = "wg0";
  c.WgSelf = *config::NewWgSelf();
  c.WgSelf.Name = "WG Server";
  c.WgSelf.Address = "10.6.0.1";
  c.WgSelf.ListenPort = "51820";
  c.WgSelf.AllowedIPs = "10.6.0.0/23";
  c.WgSelf.FQDN = "vpn.example.org";
  c.WgSelf.DNS = "10.6.0.1, 1.1.1.1";
  for (int i = 0; i < peers; ++i) {
    config::WgPeer p = *config::NewWgPeer();
    p.Name = "Peer number " + std::to_string(i);
    p.Address = "10.6." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256);
    p.AllowedIPs = p.Address + "/32";
    p.PersistentKeepalive = "25";
    c.WgPeers.push_back(p);
  }
  c.WgPeersNull = false;
  return c;
}

void BM_QrPngTypicalProfile(benchmark::State& state) {
  config::Config c = FileOf(1);
  std::string text = handlers::ClientConf(c, c.WgPeers[0]);
  state.SetLabel(std::to_string(text.size()) + " bytes of text");
  for (auto _ : state) benchmark::DoNotOptimize(lib::qr::PngOf(text, 320, 1));
}
BENCHMARK(BM_QrPngTypicalProfile);

// The two halves of it: the symbol, and its drawing into a PNG.
void BM_QrEncodeThenDraw(benchmark::State& state) {
  config::Config c = FileOf(1);
  std::string text = handlers::ClientConf(c, c.WgPeers[0]);
  auto symbol = lib::qr::Encode(text);
  state.SetLabel(std::to_string(lib::qr::DrawPng(*symbol, 320, 1)->size()) + " bytes of PNG");
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(lib::qr::Encode(text));
    } else {
      benchmark::DoNotOptimize(lib::qr::DrawPng(*symbol, 320, 1));
    }
  }
}
BENCHMARK(BM_QrEncodeThenDraw)->Arg(0)->Arg(1);

void BM_PeerPageWith250Peers(benchmark::State& state) {
  config::ConfigFile = "/tmp/tarnvel-peer-bench.json";
  config::Config c = FileOf(250);
  if (!c.Save()) return state.SkipWithError("cannot write the configuration file");
  handlers::PublishTrees();
  lib::http::Request r;
  r.method = "GET";
  r.vars["id"] = c.WgPeers[125].ID;
  for (auto _ : state) {
    lib::http::ResponseWriter w;
    handlers::Peer(w, r);
    if (w.status() != 200) return state.SkipWithError("the page did not render");
    benchmark::DoNotOptimize(w.body());
  }
  std::remove(config::ConfigFile.c_str());
}
BENCHMARK(BM_PeerPageWith250Peers);

void BM_ServerViewOf250Peers(benchmark::State& state) {
  config::Config c = FileOf(250);
  for (auto _ : state) benchmark::DoNotOptimize(wgconf::GenerateWGConf(c.WgSelf, c.WgPeers));
}
BENCHMARK(BM_ServerViewOf250Peers);

}  // namespace
