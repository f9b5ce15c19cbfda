// The kernel side of the control client: its parser fed dump messages built
// here with libmnl, as the kernel would send them.
#include "lib/wgctrl/netlink.h"

#include <climits>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireguard.h>

#include <cstring>
#include <optional>

namespace {

using lib::wgctrl::Key;
using lib::wgctrl::netlink::DeviceDump;
using lib::wgctrl::netlink::ParseDeviceBuffer;

// The kernel hands out generic netlink family numbers at run time, so the parser is told which one
// to expect. The value here only has to match the messages built below and stay clear of the
// control types under 0x10, such as NLMSG_DONE.
constexpr uint16_t kFamily = 0x1d;

Key KeyOf(uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// What one peer entry should contain. The tests fill it by position, so the order of the fields
// matters; an unset optional leaves its attribute out of the message altogether, which is
// different from sending 0.
struct PeerSpec {
  Key key;
  // Set both or neither: Device() looks only at sec before it reads the two.
  std::optional<int64_t> sec, nsec;  // handshake
  std::optional<uint64_t> rx, tx;
  int allowedIPs = 0;                // how many allowed-IP entries to add
  // At most 32, as the bytes are taken from key; 31 makes the short key of the malformed cases.
  size_t keyLen = 32;
  std::vector<uint8_t> endpoint{};   // a socket address's bytes; none when empty
};

// Copies the value's memory as it stands, so fields such as a port must already be in network byte
// order. Meant for plain structures like sockaddr_in.
template <typename T>
std::vector<uint8_t> BytesOf(const T& v) {
  const auto* b = reinterpret_cast<const uint8_t*>(&v);
  return {b, b + sizeof v};
}

// A buffer of messages, appended one after the other.
class Buffer {
 public:
  // Room for 64 KiB, set once and not grown, so all messages of a test have to fit.
  Buffer() : bytes_(1 << 16) {}
  // Starts a message at the current end but does not claim the space. Attributes put afterwards
  // raise nlmsg_len, and End() must follow before the next Begin(), or that one would overwrite
  // this message.
  nlmsghdr* Begin(uint16_t type, uint16_t flags = NLM_F_MULTI) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(bytes_.data() + used_);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    return nlh;
  }
  // libmnl pads what it appends to four bytes and counts the padding in nlmsg_len, so the next
  // header starts aligned.
  void End(nlmsghdr* nlh) { used_ += nlh->nlmsg_len; }

  // Builds one whole device message. A null name leaves out the name attribute, and the peer list
  // is present even when empty.
  void Device(const char* name, const std::vector<PeerSpec>& peers) {
    nlmsghdr* nlh = Begin(kFamily);
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = WG_CMD_GET_DEVICE;
    genl->version = WG_GENL_VERSION;
    if (name) mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, name);
    mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, 51820);
    nlattr* list = mnl_attr_nest_start(nlh, WGDEVICE_A_PEERS);
    uint16_t index = 0;
    for (const PeerSpec& p : peers) {
      nlattr* peer = mnl_attr_nest_start(nlh, index++);
      mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, p.keyLen, p.key.data());
      if (p.sec) {
        // The kernel's time is two 64-bit numbers, seconds and then nanoseconds, 16 bytes in one
        // attribute.
        int64_t ts[2] = {*p.sec, *p.nsec};
        mnl_attr_put(nlh, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof ts, ts);
      }
      if (p.rx) mnl_attr_put_u64(nlh, WGPEER_A_RX_BYTES, *p.rx);
      if (p.tx) mnl_attr_put_u64(nlh, WGPEER_A_TX_BYTES, *p.tx);
      if (!p.endpoint.empty()) mnl_attr_put(nlh, WGPEER_A_ENDPOINT, p.endpoint.size(), p.endpoint.data());
      // Added even with no entries, so a peer without allowed IPs carries an empty list.
      nlattr* ips = mnl_attr_nest_start(nlh, WGPEER_A_ALLOWEDIPS);
      for (int i = 0; i < p.allowedIPs; ++i) {
        nlattr* ip = mnl_attr_nest_start(nlh, static_cast<uint16_t>(i));
        mnl_attr_put_u16(nlh, WGALLOWEDIP_A_FAMILY, AF_INET);
        mnl_attr_put_u32(nlh, WGALLOWEDIP_A_IPADDR, 0x0a000000u + static_cast<uint32_t>(i));
        mnl_attr_put_u8(nlh, WGALLOWEDIP_A_CIDR_MASK, 32);
        mnl_attr_nest_end(nlh, ip);
      }
      mnl_attr_nest_end(nlh, ips);
      // Nests close from the inside out, because each end sets its length from how far the message
      // has grown by then.
      mnl_attr_nest_end(nlh, peer);
    }
    mnl_attr_nest_end(nlh, list);
    End(nlh);
  }
  // The message that ends a dump. Its payload is one int: 0 for success or a negative errno.
  void Done(int error = 0) {
    nlmsghdr* nlh = Begin(NLMSG_DONE);
    int* code = static_cast<int*>(mnl_nlmsg_put_extra_header(nlh, sizeof(int)));
    *code = error;
    End(nlh);
  }
  // A view into this buffer, not a copy: it must not outlive the Buffer, and it does not cover
  // messages added later.
  std::span<const uint8_t> span() const { return {bytes_.data(), used_}; }
  std::vector<uint8_t>& raw() { return bytes_; }
  size_t used() const { return used_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
};

TEST(WgctrlNetlink, OneMessageDump) {
  Buffer b;
  b.Device("wg0", {{KeyOf(1), 1700000000, 500000000, 1234, 5678, 2},
                   {KeyOf(2), 0, 0, 10, 0, 0}});
  b.Done();
  DeviceDump dump;
  ASSERT_TRUE(ParseDeviceBuffer(b.span(), kFamily, dump).has_value());
  EXPECT_TRUE(dump.done);
  EXPECT_EQ(dump.error, 0);
  EXPECT_EQ(dump.device.Name, "wg0");
  EXPECT_EQ(dump.device.ListenPort, 51820);
  ASSERT_EQ(dump.device.Peers.size(), 2u);
  const auto& a = dump.device.Peers[0];
  EXPECT_EQ(a.PublicKey, KeyOf(1));
  EXPECT_EQ(a.LastHandshakeTime.UnixSeconds(), 1700000000);
  EXPECT_EQ(a.LastHandshakeTime.Nanoseconds(), 500000000);
  EXPECT_EQ(a.ReceiveBytes, 1234);
  EXPECT_EQ(a.TransmitBytes, 5678);
  EXPECT_TRUE(dump.device.Peers[1].LastHandshakeTime.IsZero());  // never shook hands
  EXPECT_EQ(dump.device.Peers[1].ReceiveBytes, 10);
}

// Endpoints as the kernel gives them (IPv4 or IPv6 socket addresses) read as
// "address:port" and "[address]:port"; a short one is refused.
TEST(WgctrlNetlink, EndpointsReadAsAddressAndPort) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(4242);
  inet_pton(AF_INET, "198.51.100.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(51820);
  inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
  PeerSpec a, b, c, cut;
  a.key = KeyOf(1);
  b.key = KeyOf(2);
  c.key = KeyOf(3);
  cut.key = KeyOf(4);
  a.endpoint = BytesOf(v4);
  b.endpoint = BytesOf(v6);
  Buffer buf;
  buf.Device("wg0", {a, b, c});
  buf.Done();
  DeviceDump dump;
  ASSERT_TRUE(ParseDeviceBuffer(buf.span(), kFamily, dump).has_value());
  ASSERT_EQ(dump.device.Peers.size(), 3u);
  EXPECT_EQ(dump.device.Peers[0].Endpoint, "198.51.100.7:4242");
  EXPECT_EQ(dump.device.Peers[1].Endpoint, "[2001:db8::7]:51820");
  EXPECT_EQ(dump.device.Peers[2].Endpoint, "");
  cut.endpoint = BytesOf(v4);
  // Six bytes hold the family, the port and only half of the IPv4 address.
  cut.endpoint.resize(6);
  Buffer bad;
  bad.Device("wg0", {cut});
  bad.Done();
  DeviceDump refused;
  EXPECT_FALSE(ParseDeviceBuffer(bad.span(), kFamily, refused).has_value());
}

TEST(WgctrlNetlink, DumpSplitOverTwoBuffersIsMerged) {
  // The second peer's allowed IPs overflow the first message: the kernel
  // repeats it with only its key and the rest of the list, then goes on.
  Buffer first, second;
  // No Done here: the dump goes on in the next buffer.
  first.Device("wg0", {{KeyOf(1), 1, 0, 11, 12, 1}, {KeyOf(2), 2, 0, 21, 22, 50}});
  second.Device("wg0", {{KeyOf(2), {}, {}, {}, {}, 30}, {KeyOf(3), 3, 0, 31, 32, 1}});
  second.Done();
  DeviceDump dump;
  ASSERT_TRUE(ParseDeviceBuffer(first.span(), kFamily, dump).has_value());
  EXPECT_FALSE(dump.done);
  // The same dump is passed again, since the state between buffers lives in it. The repeated key 2
  // at the front continues the last peer, so the count is 3 and not 4.
  ASSERT_TRUE(ParseDeviceBuffer(second.span(), kFamily, dump).has_value());
  EXPECT_TRUE(dump.done);
  ASSERT_EQ(dump.device.Peers.size(), 3u);
  EXPECT_EQ(dump.device.Peers[1].PublicKey, KeyOf(2));
  // The repeated entry has no counters or handshake; missing attributes must leave the earlier
  // values alone and not reset them to 0.
  EXPECT_EQ(dump.device.Peers[1].ReceiveBytes, 21);  // kept from the first part
  EXPECT_EQ(dump.device.Peers[1].LastHandshakeTime.UnixSeconds(), 2);
  EXPECT_EQ(dump.device.Peers[2].TransmitBytes, 32);
}

TEST(WgctrlNetlink, DoneWithAnErrorCode) {
  Buffer b;
  // The kernel sends the code negated; the dump holds it as a positive errno.
  b.Done(-ENODEV);
  DeviceDump dump;
  // Parsing succeeds although the dump failed: the message was well formed, and the kernel's error
  // is reported in dump.error. A caller has to check both.
  ASSERT_TRUE(ParseDeviceBuffer(b.span(), kFamily, dump).has_value());
  EXPECT_TRUE(dump.done);
  EXPECT_EQ(dump.error, ENODEV);
  // A code no errno has (it cannot even be negated) reads as a bad message.
  Buffer odd;
  // Negating INT_MIN overflows an int, so the parser has to catch it before changing the sign.
  odd.Done(INT_MIN);
  DeviceDump oddDump;
  ASSERT_TRUE(ParseDeviceBuffer(odd.span(), kFamily, oddDump).has_value());
  EXPECT_EQ(oddDump.error, EBADMSG);
}

TEST(WgctrlNetlink, MalformedInputIsRefused) {
  struct Case {
    std::string name;
    std::function<void(Buffer&)> build;
    size_t cut;  // bytes dropped from the end
  };
  // Each case breaks one rule: an attribute of the wrong size, a value out of range (nanoseconds
  // stop at 999,999,999), a length beyond the data, a foreign message type, or messages that do
  // not belong together.
  const Case cases[] = {
      {"short key", [](Buffer& b) { b.Device("wg0", {{KeyOf(1), {}, {}, {}, {}, 0, 31}}); }, 0},
      {"short handshake",
       [](Buffer& b) {
         nlmsghdr* nlh = b.Begin(kFamily);
         auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
         g->cmd = WG_CMD_GET_DEVICE;
         nlattr* list = mnl_attr_nest_start(nlh, WGDEVICE_A_PEERS);
         nlattr* peer = mnl_attr_nest_start(nlh, 0);
         Key k = KeyOf(1);
         mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, 32, k.data());
         // 8 bytes where a handshake time takes 16.
         mnl_attr_put_u64(nlh, WGPEER_A_LAST_HANDSHAKE_TIME, 1);
         mnl_attr_nest_end(nlh, peer);
         mnl_attr_nest_end(nlh, list);
         b.End(nlh);
       },
       0},
      {"short listen port",
       [](Buffer& b) {
         nlmsghdr* nlh = b.Begin(kFamily);
         auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
         g->cmd = WG_CMD_GET_DEVICE;
         // One byte where the port takes two.
         mnl_attr_put_u8(nlh, WGDEVICE_A_LISTEN_PORT, 1);
         b.End(nlh);
       },
       0},
      {"bad nanoseconds", [](Buffer& b) { b.Device("wg0", {{KeyOf(1), 1, 1000000000, 0, 0, 0}}); }, 0},
      {"truncated buffer", [](Buffer& b) { b.Device("wg0", {{KeyOf(1), 1, 0, 1, 1, 3}}); }, 7},
      {"other message type",
       [](Buffer& b) {
         nlmsghdr* nlh = b.Begin(kFamily + 1);
         mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr));
         b.End(nlh);
       },
       0},
      {"renamed device mid-dump",
       [](Buffer& b) {
         b.Device("wg0", {{KeyOf(1), 1, 0, 1, 1, 0}});
         // One dump describes one device, so a second name means that the parts do not match.
         b.Device("wg1", {{KeyOf(2), 1, 0, 1, 1, 0}});
       },
       0},
      {"message after done",
       [](Buffer& b) {
         b.Done();
         b.Device("wg0", {});
       },
       0},
  };
  for (const Case& c : cases) {
    Buffer b;
    c.build(b);
    DeviceDump dump;
    // Dropping 7 bytes leaves a header whose nlmsg_len reaches past the end of the data.
    auto r = ParseDeviceBuffer(b.span().first(b.used() - c.cut), kFamily, dump);
    EXPECT_FALSE(r.has_value()) << c.name;
  }
}

TEST(WgctrlNetlink, CorruptedBytesNeverCrash) {
  Buffer b;
  b.Device("wg0", {{KeyOf(1), 1, 0, 1, 1, 3}, {KeyOf(2), 1, 0, 1, 1, 3}});
  b.Done();
  std::vector<uint8_t> orig(b.span().begin(), b.span().end());
  // A fixed start makes the sequence the same on every run, so a failing round can be repeated.
  uint32_t state = 12345;
  for (int round = 0; round < 3000; ++round) {
    // Starts from the intact bytes each round, so damage does not add up: at most four bytes
    // differ.
    std::vector<uint8_t> bytes = orig;
    for (int i = 0; i < 4; ++i) {
      state = state * 1103515245u + 12345u;
      // The middle bits choose the position and the top eight the new value. The multiplication
      // above wraps, which is well defined for unsigned numbers.
      bytes[(state >> 8) % bytes.size()] = static_cast<uint8_t>(state >> 24);
    }
    DeviceDump dump;
    (void)ParseDeviceBuffer(bytes, kFamily, dump);
    // Damaged input may be refused or accepted, but it must not yield more peers than the two
    // entries that were sent.
    EXPECT_LE(dump.device.Peers.size(), 2u);
  }
}

TEST(WgctrlNetlink, LinkDumpNamesWireGuardLinksOnly) {
  Buffer b;
  // Adds one link message. A null kind leaves out the whole link info, as for the loopback link
  // below.
  auto link = [&](const char* name, const char* kind) {
    nlmsghdr* nlh = b.Begin(RTM_NEWLINK);
    mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg));
    mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
    if (kind) {
      nlattr* info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
      // Put without a terminating zero, unlike the name, so the kind has to be read by the
      // attribute's length.
      mnl_attr_put_str(nlh, IFLA_INFO_KIND, kind);
      mnl_attr_nest_end(nlh, info);
    }
    b.End(nlh);
  };
  link("lo", nullptr);
  link("wg0", "wireguard");
  link("veth0", "veth");
  link("wg1", "wireguard");
  b.Done();
  lib::wgctrl::netlink::LinkDump dump;
  ASSERT_TRUE(lib::wgctrl::netlink::ParseLinkBuffer(b.span(), dump).has_value());
  EXPECT_TRUE(dump.done);
  // Chosen by kind and not by name, and kept in the order in which they arrived.
  EXPECT_EQ(dump.names, (std::vector<std::string>{"wg0", "wg1"}));
}

}  // namespace
