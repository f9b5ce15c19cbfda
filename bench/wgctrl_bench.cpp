// Cost of reading live peer state: parsing a userspace "get=1" answer and a
// kernel device dump of many peers, and one whole GetWGCache round (open,
// list, close) on this host.
#include <benchmark/benchmark.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/device/status.h"
#include "lib/wgctrl/netlink.h"
#include "lib/wgctrl/uapi.h"

namespace {

std::string UapiAnswer(int peers) {
  // Device fields come first. Each public_key line then opens a new peer, to which the lines after
  // it belong, and errno=0 with an empty line ends the answer.
  std::string text = "private_key=" + std::string(64, 'a') + "\nlisten_port=51820\n";
  for (int i = 0; i < peers; ++i) {
    char key[65];
    // 64 hex digits stand for a 32-byte key, and the 65th character holds the terminating null.
    // Peer 249 ends in f9.
    std::snprintf(key, sizeof key, "%064x", i);
    text += std::string("public_key=") + key + "\npreshared_key=" + std::string(64, '0') +
            "\nprotocol_version=1\nendpoint=192.0.2.7:51820\n"
            "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=123456789\n"
            "tx_bytes=123456789\nrx_bytes=987654321\npersistent_keepalive_interval=25\n"
            "allowed_ip=10.6.0." + std::to_string(i % 250 + 2) + "/32\n";
  }
  return text + "errno=0\n\n";
}

// One dump message holding every peer, then NLMSG_DONE.
std::vector<uint8_t> NetlinkDump(int peers, uint16_t family) {
  // These libmnl put calls check no bounds, so the room must be there beforehand. A peer takes 84
  // bytes: 4 for its nest, 36 for the key, 20 for the time and 12 for each counter.
  std::vector<uint8_t> buf(static_cast<size_t>(peers) * 160 + 4096);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = family;
  nlh->nlmsg_flags = NLM_F_MULTI;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = WG_CMD_GET_DEVICE;
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, "wg0");
  // An attribute's length has 16 bits, and this one encloses all peers: 250 of them make 4 + 250 *
  // 84 = 21004, but more than 780 would overflow it.
  nlattr* list = mnl_attr_nest_start(nlh, WGDEVICE_A_PEERS);
  for (int i = 0; i < peers; ++i) {
    nlattr* peer = mnl_attr_nest_start(nlh, static_cast<uint16_t>(i));
    // The low byte comes first, so peer 300 would begin with 44, 1.
    uint8_t key[32] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    int64_t ts[2] = {1700000000, 123456789};
    mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, sizeof key, key);
    mnl_attr_put(nlh, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof ts, ts);
    mnl_attr_put_u64(nlh, WGPEER_A_RX_BYTES, 987654321);
    mnl_attr_put_u64(nlh, WGPEER_A_TX_BYTES, 123456789);
    // Closing a nest writes its length, so each peer must be closed before the list.
    mnl_attr_nest_end(nlh, peer);
  }
  mnl_attr_nest_end(nlh, list);
  size_t used = nlh->nlmsg_len;
  nlmsghdr* done = mnl_nlmsg_put_header(buf.data() + used);
  done->nlmsg_type = NLMSG_DONE;
  *static_cast<int*>(mnl_nlmsg_put_extra_header(done, sizeof(int))) = 0;
  // Cuts off the unused tail, so the parser gets just the two messages: 872 + 20 bytes for 10
  // peers.
  buf.resize(used + done->nlmsg_len);
  return buf;
}

void BM_UapiParse(benchmark::State& state) {
  std::string answer = UapiAnswer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto dev = lib::wgctrl::uapi::ParseGetAnswer(answer, "wg0");
    benchmark::DoNotOptimize(dev);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_UapiParse)->Arg(10)->Arg(250);

void BM_NetlinkParse(benchmark::State& state) {
  // The family must equal the one given to the parser below.
  std::vector<uint8_t> dump = NetlinkDump(static_cast<int>(state.range(0)), 0x1d);
  for (auto _ : state) {
    lib::wgctrl::netlink::DeviceDump d;
    auto r = lib::wgctrl::netlink::ParseDeviceBuffer(dump, 0x1d, d);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_NetlinkParse)->Arg(10)->Arg(250);

// A page view's whole read of the live state on this host.
void BM_GetWGCacheRound(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(device::GetWGCache());
}
BENCHMARK(BM_GetWGCacheRound);

}  // namespace
