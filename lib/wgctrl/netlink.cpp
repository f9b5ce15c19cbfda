/*
 * Lists WireGuard devices and their peers over two netlink sockets. Kernel::Open resolves the
 * generic-netlink family id first; Devices then dumps the links, keeps those of kind wireguard,
 * and has ReadDevice dump each by name. Requests go through Exchange, which hands received buffers
 * to a parser until the done flag it watches by reference is set. Progress lives in a dump struct
 * outside that loop, so a peer can carry over from one buffer to the next. The requests of one
 * Kernel share its sockets and an unlocked sequence counter, so they must run one at a time.
 */
#include "lib/wgctrl/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/wireguard.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/netlink/walk.h"

namespace lib::wgctrl::netlink {
namespace {

using Status = lib::Result<void>;

// One receive has to hold a whole datagram: libmnl reports a longer one as an error instead of
// returning part of it.
constexpr size_t kBufferSize = 32768;
constexpr int kTimeoutSeconds = 2;

std::unexpected<lib::Error> Bad(const std::string& what) {
  return lib::Fail("netlink: " + what);
}

// Calls fn for each attribute of the block; a block that ends inside an
// attribute is malformed.
template <typename Fn>
Status ForEachAttr(const void* start, size_t size, Fn fn) {
  return lib::netlink::ForEachAttr(start, size, fn, "netlink: truncated attribute");
}

template <typename Fn>
Status ForEachNested(const nlattr* nest, Fn fn) {
  return ForEachAttr(mnl_attr_get_payload(nest), mnl_attr_get_payload_len(nest), fn);
}

// The attributes after a message's fixed header of size offset.
template <typename Fn>
Status ForEachInMessage(const nlmsghdr* nlh, size_t offset, Fn fn) {
  size_t head = MNL_NLMSG_HDRLEN + MNL_ALIGN(offset);
  // Must come before the subtraction below, which is unsigned and would wrap to a huge size for a
  // message shorter than its headers.
  if (nlh->nlmsg_len < head) return Bad("short message");
  return ForEachAttr(mnl_nlmsg_get_payload_offset(nlh, offset), nlh->nlmsg_len - head, fn);
}

// One peer as read from one message, with the fields it carried.
struct PeerRead {
  Peer peer;
  // These flags tell a field that was absent from one that was sent as zero; AddPeer needs the
  // difference when it merges a continued peer.
  bool hasKey = false, hasHandshake = false, hasRx = false, hasTx = false, hasEndpoint = false;
};

Status ReadHandshake(const nlattr* a, PeerRead& p) {
  // The payload must hold at least 16 bytes, two 64-bit numbers: seconds, then nanoseconds.
  if (mnl_attr_validate2(a, MNL_TYPE_BINARY, 16) < 0) return Bad("bad handshake time");
  int64_t ts[2];
  // Copied out because netlink aligns attributes to 4 bytes only, while int64_t may need 8.
  std::memcpy(ts, mnl_attr_get_payload(a), sizeof ts);
  if (ts[0] < 0 || ts[1] < 0 || ts[1] >= 1000000000) return Bad("bad handshake time");
  p.hasHandshake = true;
  // A pair of zeros means no handshake yet and becomes the zero Time; converted as it stands, it
  // would show as a handshake in 1970.
  p.peer.LastHandshakeTime = (ts[0] == 0 && ts[1] == 0)
                                 ? Time()
                                 : Time::FromUnixLocal(ts[0], static_cast<int32_t>(ts[1]));
  return {};
}

// The peer's address as text: an IPv4 or IPv6 socket address, the IPv6 one
// in brackets, with its port.
Status ReadEndpoint(const nlattr* a, PeerRead& p) {
  size_t len = mnl_attr_get_payload_len(a);
  const void* payload = mnl_attr_get_payload(a);
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  sa_family_t family = 0;
  // A payload too short for a family leaves it at 0, AF_UNSPEC. Each branch below checks the full
  // size of its address struct before copying, so a cut-off IPv4 address falls through to the
  // error.
  if (len >= sizeof(sa_family_t)) std::memcpy(&family, payload, sizeof family);
  if (family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, payload, sizeof in);
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return Bad("bad endpoint");
    // The port travels in network byte order.
    port = ntohs(in.sin_port);
    p.peer.Endpoint = std::string(text) + ":" + std::to_string(port);
  } else if (family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, payload, sizeof in6);
    if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) return Bad("bad endpoint");
    port = ntohs(in6.sin6_port);
    p.peer.Endpoint = "[" + std::string(text) + "]:" + std::to_string(port);
  } else if (len != 0 && family != AF_UNSPEC) {
    return Bad("bad endpoint");
  }
  // Reached with an empty payload or family AF_UNSPEC too: Endpoint is then an empty string but
  // counts as read, so in AddPeer it replaces an earlier one.
  p.hasEndpoint = true;
  return {};
}

Status ReadPeerAttr(const nlattr* a, PeerRead& p) {
  switch (mnl_attr_get_type(a)) {
    case WGPEER_A_PUBLIC_KEY:
      // Checks the length before the fixed-size copy; a shorter payload would make memcpy read
      // past the attribute.
      if (mnl_attr_validate2(a, MNL_TYPE_BINARY, WG_KEY_LEN) < 0) return Bad("bad public key");
      std::memcpy(p.peer.PublicKey.data(), mnl_attr_get_payload(a), WG_KEY_LEN);
      p.hasKey = true;
      return {};
    case WGPEER_A_LAST_HANDSHAKE_TIME:
      return ReadHandshake(a, p);
    case WGPEER_A_ENDPOINT:
      return ReadEndpoint(a, p);
    case WGPEER_A_RX_BYTES:
    case WGPEER_A_TX_BYTES: {
      // mnl_attr_get_u64 does no length check of its own, so the eight bytes are verified here.
      if (mnl_attr_validate(a, MNL_TYPE_U64) < 0) return Bad("bad byte counter");
      bool rx = mnl_attr_get_type(a) == WGPEER_A_RX_BYTES;
      (rx ? p.peer.ReceiveBytes : p.peer.TransmitBytes) = static_cast<int64_t>(mnl_attr_get_u64(a));
      (rx ? p.hasRx : p.hasTx) = true;
      return {};
    }
    default:
      return {};  // keys, allowed IPs: not read here
  }
}

// Adds the peer, or completes the last one when the kernel continued it.
Status AddPeer(const PeerRead& p, Device& dev) {
  if (!p.hasKey) return Bad("peer without public key");
  // Only the last peer is compared, since the kernel continues a peer directly after the message
  // that it filled. If the first part carried the counters and the second just the key and more
  // allowed IPs, the flags are false and the counters stay as they were.
  if (!dev.Peers.empty() && dev.Peers.back().PublicKey == p.peer.PublicKey) {
    Peer& last = dev.Peers.back();
    if (p.hasHandshake) last.LastHandshakeTime = p.peer.LastHandshakeTime;
    if (p.hasRx) last.ReceiveBytes = p.peer.ReceiveBytes;
    if (p.hasTx) last.TransmitBytes = p.peer.TransmitBytes;
    if (p.hasEndpoint) last.Endpoint = p.peer.Endpoint;
    return {};
  }
  // Tested after the merge, so a continuation of the last peer is still accepted when the list is
  // full.
  if (dev.Peers.size() >= kMaxPeers) return Bad("too many peers");
  dev.Peers.push_back(p.peer);
  return {};
}

Status ReadPeers(const nlattr* peers, Device& dev) {
  if (mnl_attr_validate(peers, MNL_TYPE_NESTED) < 0) return Bad("bad peer list");
  return ForEachNested(peers, [&](const nlattr* peer) -> Status {
    if (mnl_attr_validate(peer, MNL_TYPE_NESTED) < 0) return Bad("bad peer");
    // A fresh PeerRead for each nest keeps the fields and flags of one peer from leaking into the
    // next.
    PeerRead p;
    Status s = ForEachNested(peer, [&](const nlattr* a) { return ReadPeerAttr(a, p); });
    // The peer is added after its attributes have been read, as the key that AddPeer looks for may
    // come at any place among them.
    return s ? AddPeer(p, dev) : s;
  });
}

Status ReadDeviceMessage(const nlmsghdr* nlh, Device& dev) {
  // The generic header must be there in full before cmd is read from it.
  if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN + sizeof(genlmsghdr)) return Bad("short message");
  auto* genl = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh));
  if (genl->cmd != WG_CMD_GET_DEVICE) return Bad("unexpected command");
  return ForEachInMessage(nlh, sizeof(genlmsghdr), [&](const nlattr* a) -> Status {
    if (mnl_attr_get_type(a) == WGDEVICE_A_PEERS) return ReadPeers(a, dev);
    if (mnl_attr_get_type(a) == WGDEVICE_A_LISTEN_PORT) {
      if (mnl_attr_validate(a, MNL_TYPE_U16) < 0) return Bad("bad listen port");
      dev.ListenPort = mnl_attr_get_u16(a);
      return {};
    }
    if (mnl_attr_get_type(a) != WGDEVICE_A_IFNAME) return {};
    if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) < 0) return Bad("bad device name");
    std::string name = mnl_attr_get_str(a);
    // Name is kept in dev across messages, so a second message naming another device is caught
    // here and its peers are not mixed in.
    if (!dev.Name.empty() && dev.Name != name) return Bad("device name changed in dump");
    dev.Name = name;
    return {};
  });
}

// An error or done message: the errno it carries (positive), or 0.
int ErrorOf(const nlmsghdr* nlh) {
  // Too short to carry a code, the message counts as a failure and not as a successful end.
  if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN + sizeof(int)) return EBADMSG;
  int code;
  std::memcpy(&code, mnl_nlmsg_get_payload(nlh), sizeof code);
  if (code == INT_MIN) return EBADMSG;  // no errno, and one that cannot be negated
  // The kernel sends errno values negated: -19 comes back as 19, while 0 or a positive number
  // counts as no error.
  return code < 0 ? -code : 0;
}

// Calls fn for every message of buf. Lengths are checked here rather than
// with mnl_nlmsg_ok, which takes a length above 2^31 for a negative one.
template <typename Fn>
Status ForEachMessage(std::span<const uint8_t> buf, Fn fn) {
  return lib::netlink::ForEachMessage(buf, fn, "netlink: truncated message");
}

// Walks every message of buf: fn for data messages; done/error bookkeeping.
template <typename Dump, typename Fn>
Status WalkBuffer(std::span<const uint8_t> buf, Dump& dump, Fn fn) {
  return ForEachMessage(buf, [&](const nlmsghdr* nlh) -> Status {
    // done outlives the buffer, so this refuses extra messages later in the same buffer and in a
    // following one alike.
    if (dump.done) return Bad("message after the end of the dump");
    // The kernel sets this flag when the data changed during the dump; the parts read so far may
    // not belong together.
    if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) return Bad("dump interrupted");
    if (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR) {
      // An error code from the kernel is stored and is not a parse failure: the walk succeeds, and
      // the caller must look at dump.error once Exchange returns.
      dump.error = ErrorOf(nlh);
      dump.done = true;
      return {};
    }
    if (nlh->nlmsg_type == NLMSG_NOOP) return {};
    return fn(nlh);
  });
}

// Reads the kind of a link from its IFLA_LINKINFO nest.
std::string LinkKind(const nlattr* info) {
  std::string kind;
  // A malformed nest gives an empty kind, or what was read before the damage, and does not fail
  // the link dump.
  if (mnl_attr_validate(info, MNL_TYPE_NESTED) < 0) return kind;
  ForEachNested(info, [&](const nlattr* a) -> Status {
    if (mnl_attr_get_type(a) == IFLA_INFO_KIND && mnl_attr_validate(a, MNL_TYPE_STRING) == 0) {
      auto* text = static_cast<const char*>(mnl_attr_get_payload(a));
      // MNL_TYPE_STRING does not promise a terminating zero, so the length is bounded by the
      // payload.
      kind.assign(text, strnlen(text, mnl_attr_get_payload_len(a)));
    }
    return {};
  });
  return kind;
}

Status ReadLinkMessage(const nlmsghdr* nlh, LinkDump& dump) {
  if (nlh->nlmsg_type != RTM_NEWLINK) return Bad("unexpected link message");
  if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN + sizeof(ifinfomsg)) return Bad("short link message");
  // Name and kind may arrive in either order, so both are collected first and judged after the
  // walk.
  std::string name, kind;
  Status st = ForEachInMessage(nlh, sizeof(ifinfomsg), [&](const nlattr* a) -> Status {
    if (mnl_attr_get_type(a) == IFLA_LINKINFO) kind = LinkKind(a);
    if (mnl_attr_get_type(a) != IFLA_IFNAME) return {};
    if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) < 0) return Bad("bad link name");
    name = mnl_attr_get_str(a);
    return {};
  });
  if (!st) return st;
  // A link of another kind, or one without a name, is passed over without an error.
  if (kind == "wireguard" && !name.empty()) dump.names.push_back(name);
  return {};
}

}  // namespace

lib::Result<void> ParseDeviceBuffer(std::span<const uint8_t> buf, uint16_t family, DeviceDump& dump) {
  return WalkBuffer(buf, dump, [&](const nlmsghdr* nlh) -> Status {
    // The family id is assigned by the running kernel, so it is compared with the resolved value
    // and not with a constant.
    if (nlh->nlmsg_type != family) return Bad("unexpected message type");
    return ReadDeviceMessage(nlh, dump.device);
  });
}

lib::Result<void> ParseLinkBuffer(std::span<const uint8_t> buf, LinkDump& dump) {
  return WalkBuffer(buf, dump, [&](const nlmsghdr* nlh) { return ReadLinkMessage(nlh, dump); });
}

// ---- sockets ----

struct Kernel::Sockets {
  mnl_socket* genl = nullptr;
  mnl_socket* route = nullptr;
  uint16_t family = 0;
  // Incremented before each request, so answers can be matched to the request they belong to.
  // Starting from the clock makes the numbers differ between runs.
  uint32_t seq = static_cast<uint32_t>(std::time(nullptr));
  ~Sockets() {
    // Open may return early with one socket still null, hence the checks.
    if (genl) mnl_socket_close(genl);
    if (route) mnl_socket_close(route);
  }
};

namespace {

lib::Result<mnl_socket*> OpenSocket(int bus) {
  mnl_socket* s = mnl_socket_open2(bus, SOCK_CLOEXEC);
  if (s == nullptr) return Bad(std::string("open: ") + std::strerror(errno));
  // Limits each single receive, not the whole dump; without it a missing end message would block
  // the caller for good.
  timeval tv{kTimeoutSeconds, 0};
  setsockopt(mnl_socket_get_fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    // The text is built before the close, which may overwrite errno.
    std::string err = std::string("bind: ") + std::strerror(errno);
    mnl_socket_close(s);
    return Bad(err);
  }
  return s;
}

// Sends the request and feeds every answer buffer to parse until the dump ends.
template <typename Parse>
Status Exchange(mnl_socket* s, const nlmsghdr* req, Parse parse, const bool& done) {
  if (mnl_socket_sendto(s, req, req->nlmsg_len) < 0) {
    return Bad(std::string("send: ") + std::strerror(errno));
  }
  std::vector<uint8_t> buf(kBufferSize);
  unsigned portid = mnl_socket_get_portid(s);
  // parse sets done through the caller's variable. The loop ends on that, on a parse error or on a
  // receive error, a timeout included.
  while (!done) {
    ssize_t n = mnl_socket_recvfrom(s, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Bad(std::string("receive: ") + std::strerror(errno));
    // The header is looked at only if the read is long enough to hold one; a shorter read goes to
    // parse as it is.
    auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
        (!mnl_nlmsg_seq_ok(nlh, req->nlmsg_seq) || !mnl_nlmsg_portid_ok(nlh, portid))) {
      continue;  // a stale answer to an earlier request
    }
    // Returning here can leave the rest of a dump queued on the socket. The next request carries a
    // new sequence number, and the test above drops those leftovers.
    if (Status st = parse(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))); !st) {
      return st;
    }
  }
  return {};
}

// The id of the "wireguard" generic-netlink family; 0 when there is none.
lib::Result<uint16_t> ResolveFamily(mnl_socket* s, uint32_t seq) {
  std::vector<uint8_t> req(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(req.data());
  nlh->nlmsg_type = GENL_ID_CTRL;
  // This is a single lookup, not a dump, so no NLMSG_DONE follows the answer. The requested
  // acknowledgement, an NLMSG_ERROR with code 0, is what sets done; without it a successful lookup
  // would end in a timeout.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = CTRL_CMD_GETFAMILY;
  genl->version = 1;
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  uint16_t id = 0;
  bool done = false;
  int error = 0;
  auto readId = [&](const nlattr* a) -> Status {
    // An id of the wrong size is ignored, which leaves id at 0, the value for no family.
    if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID && mnl_attr_validate(a, MNL_TYPE_U16) == 0) {
      id = mnl_attr_get_u16(a);
    }
    return {};
  };
  auto parse = [&](std::span<const uint8_t> buf) {
    return ForEachMessage(buf, [&](const nlmsghdr* m) -> Status {
      if (m->nlmsg_type == NLMSG_ERROR || m->nlmsg_type == NLMSG_DONE) {
        error = ErrorOf(m);
        done = true;
        return {};
      }
      if (m->nlmsg_type != GENL_ID_CTRL) return {};
      return ForEachInMessage(m, sizeof(genlmsghdr), readId);
    });
  };
  Status st = Exchange(s, nlh, parse, done);
  if (!st) return lib::Fail(st.error());
  // ENOENT is how the kernel says that no such family is registered, an ordinary outcome and no
  // failure.
  if (error == ENOENT) return 0;
  if (error != 0) return Bad(std::string("family: ") + std::strerror(error));
  return id;
}

}  // namespace

lib::Result<std::unique_ptr<Kernel>> Kernel::Open() {
  auto genl = OpenSocket(NETLINK_GENERIC);
  if (!genl) return lib::Fail(genl.error());
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<Kernel> k(new Kernel);
  k->s_ = std::make_unique<Sockets>();
  // From here k owns the socket, and the early returns below close it through the Sockets
  // destructor.
  k->s_->genl = *genl;
  auto family = ResolveFamily(k->s_->genl, ++k->s_->seq);
  if (!family) return lib::Fail(family.error());
  if (*family == 0) return std::unique_ptr<Kernel>();  // no WireGuard in this kernel
  k->s_->family = *family;
  // Opened last, so a kernel without WireGuard costs no second socket.
  auto route = OpenSocket(NETLINK_ROUTE);
  if (!route) return lib::Fail(route.error());
  k->s_->route = *route;
  return k;
}

// Defined here because Sockets is an incomplete type in the header, and unique_ptr needs the full
// type to delete it.
Kernel::~Kernel() = default;

Listing Kernel::Devices() {
  Listing listing;
  std::vector<uint8_t> req(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(req.data());
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = ++s_->seq;
  // The header is zeroed and names no interface, so the request covers the links of the network
  // namespace.
  mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg));
  LinkDump links;
  Status st = Exchange(s_->route, nlh, [&](std::span<const uint8_t> b) { return ParseLinkBuffer(b, links); },
                       links.done);
  // Exchange can succeed although the kernel ended the dump with an error; this turns that case
  // into a failure as well.
  if (st && links.error != 0) st = Bad(std::string("links: ") + std::strerror(links.error));
  if (!st) {
    listing.skipped.push_back("kernel: " + st.error().reason);
    return listing;
  }
  for (const std::string& name : links.names) {
    // Runs after the link dump has ended. A device that fails is noted in skipped and the others
    // are still read; one that vanished in between is left out without a note.
    auto device = ReadDevice(name);
    if (!device) {
      listing.skipped.push_back(device.error().reason);
    } else if (*device) {
      listing.devices.push_back(std::move(**device));
    }
  }
  return listing;
}

lib::Result<std::optional<Device>> Kernel::ReadDevice(const std::string& name) {
  std::vector<uint8_t> req(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(req.data());
  nlh->nlmsg_type = s_->family;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = ++s_->seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = WG_CMD_GET_DEVICE;
  genl->version = WG_GENL_VERSION;
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, name.c_str());
  DeviceDump dump;
  // The lambda may run several times for one device, and each call adds to the same dump.
  Status st = Exchange(s_->genl, nlh, [&](std::span<const uint8_t> b) {
    return ParseDeviceBuffer(b, s_->family, dump);
  }, dump.done);
  if (!st) return lib::Fail(name + ": " + st.error().reason);
  if (dump.error == ENODEV) return std::nullopt;  // removed since the link dump
  if (dump.error != 0) return Bad(name + ": " + std::strerror(dump.error));
  // The answer need not carry a name, for example when it holds no device message at all; the
  // requested one then stands in.
  if (dump.device.Name.empty()) dump.device.Name = name;
  return std::move(dump.device);
}

}  // namespace lib::wgctrl::netlink
