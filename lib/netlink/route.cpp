#include "lib/netlink/route.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "lib/fs/file.h"
#include "lib/netlink/walk.h"

namespace lib::netlink {
namespace {

constexpr size_t kBufferSize = 8192;  // a route answer is a few hundred bytes
constexpr int kMaxBuffers = 16;       // stale or foreign buffers read before giving up
constexpr timeval kReceiveLimit{1, 0};
// A dump of a board's routes fits in a few buffers; a host with a full
// routing table is read up to this bound, then the probe gives up.
constexpr size_t kDumpBufferSize = 32768;
constexpr int kMaxDumpBuffers = 4096;

std::unexpected<lib::Error> Bad(std::string_view what) {
  return lib::Fail("rtnetlink: " + std::string(what));
}

std::unexpected<lib::Error> BadErrno(std::string_view what, int err) {
  return Bad(std::string(what) + ": " + fs::ErrnoText(err));
}

// The text of an address of family; empty when the length does not fit it.
std::string AddressText(std::span<const uint8_t> data, uint8_t family) {
  if (data.size() != (family == AF_INET ? 4u : 16u)) return {};
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(family, data.data(), text, sizeof text) ? text : "";
}

Status ReadRouteAttr(const nlattr* a, uint8_t family, RouteReply& r) {
  std::span<const uint8_t> payload(static_cast<const uint8_t*>(mnl_attr_get_payload(a)),
                                   mnl_attr_get_payload_len(a));
  uint16_t type = mnl_attr_get_type(a);
  switch (type) {
    case RTA_OIF:
      if (payload.size() != sizeof r.oif) return Bad("bad output link");
      std::memcpy(&r.oif, payload.data(), sizeof r.oif);
      return {};
    case RTA_PREFSRC:
    case RTA_GATEWAY: {
      std::string text = AddressText(payload, family);
      if (text.empty()) return Bad("bad address in route");
      (type == RTA_PREFSRC ? r.source : r.gateway) = text;
      return {};
    }
    default:
      return {};  // table, metrics, cache details: not read here
  }
}

// The code of an error message (negative errno, or 0 for an acknowledgement).
lib::Result<int> ErrorCode(const nlmsghdr* h) {
  int code = 0;
  if (h->nlmsg_len - MNL_NLMSG_HDRLEN < sizeof code) return Bad("short error message");
  std::memcpy(&code, mnl_nlmsg_get_payload(h), sizeof code);
  if (code == INT_MIN) return Bad("error message without an errno");  // callers negate it
  return code;
}

// The header of a route message of family, each of its attributes given to read.
template <typename Read>
lib::Result<rtmsg> ReadRoute(const nlmsghdr* h, uint8_t family, Read read) {
  size_t body = h->nlmsg_len - MNL_NLMSG_HDRLEN;
  if (body < sizeof(rtmsg)) return Bad("short route message");
  rtmsg rt;
  std::memcpy(&rt, mnl_nlmsg_get_payload(h), sizeof rt);
  if (rt.rtm_family != family) return Bad("route of another family");
  size_t head = std::min<size_t>(MNL_ALIGN(sizeof rt), body);
  Status s = ForEachAttr(static_cast<const uint8_t*>(mnl_nlmsg_get_payload(h)) + head, body - head, read,
                         "rtnetlink: truncated attribute");
  if (!s) return lib::Fail(s.error());
  return rt;
}

Status ReadMessage(const nlmsghdr* h, uint8_t family, RouteReply& r) {
  if (h->nlmsg_type == NLMSG_NOOP) return {};
  if (h->nlmsg_type == NLMSG_ERROR) {
    auto code = ErrorCode(h);
    if (!code) return lib::Fail(code.error());
    if (*code >= 0) return Bad("acknowledgement without a route");
    r.answered = true;
    r.error = -*code;
    return {};
  }
  if (h->nlmsg_type != RTM_NEWROUTE) return Bad("unexpected message");
  auto rt = ReadRoute(h, family, [&](const nlattr* a) { return ReadRouteAttr(a, family, r); });
  if (!rt) return lib::Fail(rt.error());
  if (r.oif == 0) return Bad("route without an output link");
  r.answered = true;
  return {};
}

// A route request: for the route to the address held in dst, or, with no
// dst and NLM_F_DUMP in flags, for every route of family.
std::vector<uint8_t> RouteRequest(std::span<const uint8_t> dst, uint8_t family, uint32_t seq,
                                  uint16_t flags = NLM_F_REQUEST) {
  std::vector<uint8_t> req(MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(rtmsg)) + MNL_ATTR_HDRLEN +
                           MNL_ALIGN(dst.size()));
  nlmsghdr* h = mnl_nlmsg_put_header(req.data());
  h->nlmsg_type = RTM_GETROUTE;
  h->nlmsg_flags = flags;
  h->nlmsg_seq = seq;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rt->rtm_family = family;
  rt->rtm_dst_len = static_cast<unsigned char>(dst.size() * 8);
  if (!dst.empty()) mnl_attr_put(h, RTA_DST, dst.size(), dst.data());
  req.resize(h->nlmsg_len);
  return req;
}

// One route socket, closed with the object.
struct Socket {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A route socket with its receive limit, req sent to the kernel.
lib::Result<void> Send(const Socket& s, const std::vector<uint8_t>& req) {
  if (s.fd < 0) return BadErrno("open", errno);
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &kReceiveLimit, sizeof kReceiveLimit) != 0) {
    return BadErrno("receive limit", errno);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return BadErrno("send", errno);
  }
  return {};
}

// Reads buffers from the kernel into buf, giving each to take (which answers
// whether the exchange is complete), until it is, the receive limit passes,
// or maxBuffers were read.
template <typename Take>
Status Receive(const Socket& s, std::vector<uint8_t>& buf, int maxBuffers, Take take) {
  for (int read = 0; read < maxBuffers;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return BadErrno("receive", errno);
    ++read;
    if (static_cast<size_t>(n) > buf.size()) return Bad("answer too long");
    if (fromLen != sizeof from || from.nl_pid != 0) continue;  // not from the kernel
    auto done = take(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!done) return lib::Fail(done.error());
    if (*done) return {};
  }
  return Bad("no answer");
}

// Sends req and reads buffers until the kernel's answer to seq arrives, the
// receive limit passes, or too many foreign buffers came instead.
lib::Result<RouteReply> Exchange(const std::vector<uint8_t>& req, uint32_t seq, uint8_t family) {
  Socket s;
  if (auto sent = Send(s, req); !sent) return lib::Fail(sent.error());
  std::vector<uint8_t> buf(kBufferSize);
  RouteReply answer;
  Status got = Receive(s, buf, kMaxBuffers, [&](std::span<const uint8_t> b) -> lib::Result<bool> {
    auto reply = ParseRouteReply(b, seq, family);
    if (!reply) return lib::Fail(reply.error());
    answer = *reply;
    return reply->answered;
  });
  if (!got) return lib::Fail(got.error());
  return answer;
}

// A route of a dump being read, with the table it belongs to.
struct DumpEntry {
  DumpedRoute route;
  std::optional<uint32_t> table;  // RTA_TABLE, where given: over the header's 8-bit table
};

Status ReadDumpAttr(const nlattr* a, uint8_t family, DumpEntry& e) {
  std::span<const uint8_t> payload(static_cast<const uint8_t*>(mnl_attr_get_payload(a)),
                                   mnl_attr_get_payload_len(a));
  uint16_t type = mnl_attr_get_type(a);
  uint32_t* number = type == RTA_OIF ? &e.route.oif : type == RTA_TABLE ? &e.table.emplace() : nullptr;
  if (number) {
    if (payload.size() != sizeof *number) return Bad("bad route attribute");
    std::memcpy(number, payload.data(), sizeof *number);
    return {};
  }
  if (type != RTA_PREFSRC && type != RTA_GATEWAY) return {};
  std::string text = AddressText(payload, family);
  if (text.empty()) return Bad("bad address in route");
  (type == RTA_PREFSRC ? e.route.source : e.route.gateway) = text;
  return {};
}

// One message of a dump: a default route of the main table goes to routes.
Status ReadDumpMessage(const nlmsghdr* h, uint8_t family, std::vector<DumpedRoute>* routes) {
  if (h->nlmsg_type != RTM_NEWROUTE) return {};
  DumpEntry e;
  auto rt = ReadRoute(h, family, [&](const nlattr* a) { return ReadDumpAttr(a, family, e); });
  if (!rt) return lib::Fail(rt.error());
  // Several next hops carry no output link of their own: left out.
  if (rt->rtm_dst_len == 0 && rt->rtm_type == RTN_UNICAST && e.table.value_or(rt->rtm_table) == RT_TABLE_MAIN &&
      e.route.oif != 0) {
    routes->push_back(std::move(e.route));
  }
  return {};
}

uint32_t NextSequence() {
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(std::time(nullptr))};
  return ++seq;
}

// True for the kernel's answers that mean "no route there".
bool NoRoute(int err) { return err == ENETUNREACH || err == EHOSTUNREACH || err == EACCES; }

}  // namespace

lib::Result<RouteReply> ParseRouteReply(std::span<const uint8_t> buf, uint32_t seq, uint8_t family) {
  RouteReply r;
  Status s = ForEachMessage(buf, [&](const nlmsghdr* h) -> Status {
    if (h->nlmsg_seq != seq || r.answered) return {};
    return ReadMessage(h, family, r);
  }, "rtnetlink: truncated message");
  if (!s) return lib::Fail(s.error());
  return r;
}

lib::Result<std::optional<Route>> RouteTo(std::string_view address) {
  std::string text(address);
  uint8_t dst[16];
  uint8_t family = AF_INET;
  size_t len = 4;
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), dst) != 1) {
    if (text.find('\0') != std::string::npos || inet_pton(AF_INET6, text.c_str(), dst) != 1) {
      return Bad("not an address: " + text);
    }
    family = AF_INET6;
    len = 16;
  }
  uint32_t seq = NextSequence();
  auto reply = Exchange(RouteRequest(std::span<const uint8_t>(dst, len), family, seq), seq, family);
  if (!reply) return lib::Fail(reply.error());
  if (NoRoute(reply->error)) return std::nullopt;
  if (reply->error != 0) return BadErrno("route to " + text, reply->error);
  char name[IF_NAMESIZE];
  if (if_indextoname(reply->oif, name) == nullptr) {
    return BadErrno("link " + std::to_string(reply->oif), errno);
  }
  return Route{name, reply->source, reply->gateway};
}

lib::Result<bool> ParseDefaultRoutes(std::span<const uint8_t> buf, uint32_t seq, uint8_t family,
                                     std::vector<DumpedRoute>* routes) {
  bool done = false;
  Status s = ForEachMessage(buf, [&](const nlmsghdr* h) -> Status {
    if (h->nlmsg_seq != seq || done) return {};
    if (h->nlmsg_type == NLMSG_DONE) {
      done = true;
      return {};
    }
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto code = ErrorCode(h);
      if (!code) return lib::Fail(code.error());
      done = *code == -EAFNOSUPPORT;  // a kernel without the family has no routes of it
      return done ? Status{} : BadErrno("route dump", *code < 0 ? -*code : EPROTO);
    }
    return ReadDumpMessage(h, family, routes);
  }, "rtnetlink: truncated message");
  if (!s) return lib::Fail(s.error());
  return done;
}

lib::Result<std::vector<Route>> DefaultRoutes() {
  std::vector<Route> out;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    uint32_t seq = NextSequence();
    Socket s;
    if (auto sent = Send(s, RouteRequest({}, family, seq, NLM_F_REQUEST | NLM_F_DUMP)); !sent) return lib::Fail(sent.error());
    std::vector<uint8_t> buf(kDumpBufferSize);
    std::vector<DumpedRoute> found;
    Status got = Receive(s, buf, kMaxDumpBuffers, [&](std::span<const uint8_t> b) {
      return ParseDefaultRoutes(b, seq, family, &found);
    });
    if (!got) return lib::Fail(got.error());
    for (const DumpedRoute& r : found) {
      char name[IF_NAMESIZE];
      if (if_indextoname(r.oif, name) == nullptr) continue;  // gone since the dump
      out.push_back(Route{name, r.source, r.gateway});
    }
  }
  return out;
}

lib::Result<int> LinkMTU(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string_view::npos) {
    return Bad("bad link name");
  }
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return BadErrno("open", errno);
  int rc = ::ioctl(fd, SIOCGIFMTU, &req);
  int err = errno;
  ::close(fd);
  if (rc != 0) return BadErrno("mtu of " + std::string(name), err);
  return req.ifr_mtu;
}

}  // namespace lib::netlink
