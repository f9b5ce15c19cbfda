// The route and link queries: the answer parser on crafted and cut kernel
// messages, and the live queries in network namespaces of the test's own,
// compared with what the real `ip` reports there.
#include "lib/netlink/route.h"

#include <climits>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

#include "tests/support/fake_host.h"

namespace {

using lib::netlink::ParseRouteReply;
using lib::netlink::Route;
using Bytes = std::vector<uint8_t>;

// ---- crafted answers ----

// Adds len bytes of data, padded to the 4-byte alignment of netlink.
void Append(Bytes& b, const void* data, size_t len) {
  // The old size is where the new bytes start. resize fills the growth with zeros, so the padding
  // is zero: 2 bytes of data add 4, the last two of them 0. With len 0 nothing is copied, since an
  // empty vector's data() may be null.
  size_t at = b.size();
  b.resize(at + NLMSG_ALIGN(len));
  if (len > 0) std::memcpy(b.data() + at, data, len);
}

Bytes Attr(unsigned short type, const void* data, size_t len) {
  // The length field counts the 4-byte header and the unpadded data, while Append pads the buffer.
  // A 2-byte value therefore says 6 but takes 8 bytes; a 4-byte one says 8 and takes 8.
  rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
  Bytes b;
  Append(b, &a, sizeof a);
  Append(b, data, len);
  return b;
}

Bytes V4(const char* text) {
  Bytes b(4);
  // inet_pton writes network byte order, which is how route attributes carry addresses, so the
  // bytes go into Attr unchanged.
  inet_pton(AF_INET, text, b.data());
  return b;
}

Bytes Message(uint16_t type, uint32_t seq, const Bytes& body) {
  // The length is taken from the body as given, before Append pads it. A body of 2 bytes gives a
  // header that says 18 in a buffer of 20.
  nlmsghdr h{static_cast<uint32_t>(NLMSG_HDRLEN + body.size()), type, 0, seq, 0};
  Bytes b;
  Append(b, &h, sizeof h);
  Append(b, body.data(), body.size());
  return b;
}

Bytes RouteBody(uint8_t family, const std::vector<Bytes>& attrs) {
  // All fields but the family stay zero, table and route type included. A test that needs those
  // set, such as the dump one below, builds its own header.
  rtmsg rt{};
  rt.rtm_family = family;
  Bytes b;
  Append(b, &rt, sizeof rt);
  for (const Bytes& a : attrs) Append(b, a.data(), a.size());
  return b;
}

Bytes ErrorBody(int code) {
  // The kernel puts a negative errno here, and 0 for an acknowledgement, so callers pass the sign
  // themselves. The copy of the request's header that follows the code stays zero.
  nlmsgerr e{};
  e.error = code;
  Bytes b;
  Append(b, &e, sizeof e);
  return b;
}

constexpr uint32_t kSeq = 77;
const uint32_t kOif = 2;

Bytes GoodRoute(uint32_t seq = kSeq) {
  // The whole message is 52 bytes: 16 of netlink header, 12 of route header and three attributes
  // of 8. The byte offsets patched in the malformed cases rest on this layout, with the output
  // link as the first attribute.
  return Message(RTM_NEWROUTE, seq,
                 RouteBody(AF_INET, {Attr(RTA_OIF, &kOif, 4), Attr(RTA_PREFSRC, V4("10.0.0.5").data(), 4),
                                     Attr(RTA_GATEWAY, V4("10.0.0.1").data(), 4)}));
}

Bytes Join(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  // Append pads the second part too, so joining the bytes 1, 2, 3 adds four bytes, still fewer
  // than a message header needs.
  Append(out, b.data(), b.size());
  return out;
}

TEST(RouteReply, ReadsTheAnswerToItsRequest) {
  auto r = ParseRouteReply(GoodRoute(), kSeq, AF_INET);
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_TRUE(r->answered);
  EXPECT_EQ(r->error, 0);
  EXPECT_EQ(r->oif, kOif);
  EXPECT_EQ(r->source, "10.0.0.5");
  EXPECT_EQ(r->gateway, "10.0.0.1");

  // A stale answer is passed over; the one that follows is read.
  Bytes stale = Message(RTM_NEWROUTE, kSeq - 1, RouteBody(AF_INET, {Attr(RTA_OIF, &kOif, 4)}));
  // An answer with another sequence number, 76 against 77, is no failure: the call succeeds with
  // answered false, which tells the caller to go on reading.
  auto skipped = ParseRouteReply(stale, kSeq, AF_INET);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->answered);
  auto both = ParseRouteReply(Join(stale, GoodRoute()), kSeq, AF_INET);
  ASSERT_TRUE(both);
  // The stale message has no gateway attribute, so this value can only come from the second
  // message.
  EXPECT_EQ(both->gateway, "10.0.0.1");

  // The kernel's refusal, as a number.
  auto refused = ParseRouteReply(Message(NLMSG_ERROR, kSeq, ErrorBody(-ENETUNREACH)), kSeq, AF_INET);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->answered);
  // A refusal is a successful parse that carries the errno with its sign turned positive; only
  // malformed input makes the result itself an error.
  EXPECT_EQ(refused->error, ENETUNREACH);
}

TEST(RouteReply, MalformedAnswersAreErrors) {
  const uint32_t bigOif = 7;
  const uint16_t shortOif = 7;
  Bytes lying = GoodRoute();
  // Byte 0 is the low byte of the message length on a little-endian machine, so 52 becomes 200.
  lying[0] = 200;  // message length past the buffer
  Bytes tiny = GoodRoute();
  // A walk that steps by the stated length would never move on from a message of length 0.
  std::memset(tiny.data(), 0, 4);  // message length 0
  Bytes longAttr = GoodRoute();
  // Offset 28, after both headers, is the low byte of the first attribute's length: 8 becomes 250
  // here, and 2 in the next case, less than the 4 bytes of the attribute header itself.
  longAttr[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg))] = 250;  // first attribute past the message
  Bytes shortAttr = GoodRoute();
  shortAttr[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg))] = 2;
  // Each entry breaks one rule and keeps the rest valid, so a refusal points at that rule. INT_MIN
  // is there because negating it overflows an int; the 16-byte gateway has the size of an IPv6
  // address in an IPv4 answer.
  const struct {
    const char* what;
    Bytes buf;
  } cases[] = {
      {"length past the buffer", lying},
      {"length zero", tiny},
      {"attribute past the message", longAttr},
      {"attribute shorter than its header", shortAttr},
      {"trailing bytes", Join(GoodRoute(), Bytes{1, 2, 3})},
      {"route header cut", Message(RTM_NEWROUTE, kSeq, Bytes(4))},
      {"another family", Message(RTM_NEWROUTE, kSeq, RouteBody(AF_INET6, {Attr(RTA_OIF, &kOif, 4)}))},
      {"no output link", Message(RTM_NEWROUTE, kSeq, RouteBody(AF_INET, {}))},
      {"short link index", Message(RTM_NEWROUTE, kSeq, RouteBody(AF_INET, {Attr(RTA_OIF, &shortOif, 2)}))},
      {"gateway of the wrong length", Message(RTM_NEWROUTE, kSeq,
                              RouteBody(AF_INET, {Attr(RTA_OIF, &bigOif, 4), Attr(RTA_PREFSRC, &bigOif, 4),
                                                  Attr(RTA_GATEWAY, Bytes(16).data(), 16)}))},
      {"error message cut", Message(NLMSG_ERROR, kSeq, Bytes{1, 2})},
      {"acknowledgement", Message(NLMSG_ERROR, kSeq, ErrorBody(0))},
      {"error code that is no errno", Message(NLMSG_ERROR, kSeq, ErrorBody(INT_MIN))},
      {"unexpected type", Message(RTM_NEWLINK, kSeq, RouteBody(AF_INET, {Attr(RTA_OIF, &kOif, 4)}))},
  };
  for (const auto& c : cases) {
    auto r = ParseRouteReply(c.buf, kSeq, AF_INET);
    EXPECT_FALSE(r.has_value()) << c.what;
  }
}

TEST(RouteReply, EveryCutOfAnAnswerIsHandled) {
  Bytes whole = GoodRoute();
  for (size_t n = 0; n < whole.size(); ++n) {
    // The span covers the first n bytes, from none up to 51 of 52. The full length is left out
    // because it is a proper answer.
    auto r = ParseRouteReply(std::span<const uint8_t>(whole.data(), n), kSeq, AF_INET);
    EXPECT_TRUE(!r || !r->answered) << n;  // never a route from part of one
  }
}

TEST(RouteQueries, RefuseWhatIsNotAnAddressOrAName) {
  for (const char* text : {"", "8.8.8", "8.8.8.8 ", "host.example"}) {
    EXPECT_FALSE(lib::netlink::RouteTo(text).has_value()) << text;
  }
  // The explicit length keeps the closing NUL as an eighth character. Code that passed the text on
  // as a C string would stop at the NUL and accept the address.
  EXPECT_FALSE(lib::netlink::RouteTo(std::string_view("8.8.8.8\0", 8)).has_value());
  EXPECT_FALSE(lib::netlink::LinkMTU("").has_value());
  // Linux link names hold at most 15 characters and a NUL; this one has 19. The name below hides
  // text behind a NUL, and must not be read as plain "lo".
  EXPECT_FALSE(lib::netlink::LinkMTU("a-name-far-too-long").has_value());
  EXPECT_FALSE(lib::netlink::LinkMTU(std::string_view("lo\0x", 4)).has_value());
}

// ---- live, in namespaces of the test's own ----

using testing_host::RealIp;
using testing_host::WordAfter;

TEST(RouteQueries, MatchIpRouteGetInANamespace) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> setup;
    std::string address;
    std::optional<Route> route;
  };
  const Case cases[] = {
      {"no route", {}, "8.8.8.8", std::nullopt},
      {"via a gateway", {{"route", "add", "default", "via", "10.0.0.1"}}, "8.8.8.8", Route{"eth0", "10.0.0.5", "10.0.0.1"}},
      {"direct, no gateway", {{"route", "add", "default", "dev", "eth0"}}, "8.8.8.8", Route{"eth0", "10.0.0.5", ""}},
      {"on the link's own network", {}, "10.0.0.7", Route{"eth0", "10.0.0.5", ""}},
      {"chosen source", {{"route", "add", "198.51.100.0/24", "via", "10.0.0.1", "src", "10.0.0.6"}}, "198.51.100.9",
       Route{"eth0", "10.0.0.6", "10.0.0.1"}},
      {"unreachable", {{"route", "add", "unreachable", "203.0.113.0/24"}}, "203.0.113.1", std::nullopt},
      {"prohibited", {{"route", "add", "prohibit", "203.0.113.0/24"}}, "203.0.113.1", std::nullopt},
      {"IPv6 via a gateway", {{"-6", "route", "add", "default", "via", "fd00::1"}}, "2001:db8::1",
       Route{"eth0", "fd00::5", "fd00::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    bool ran = testing_host::InNetworkNamespace("tun9", [&] {
      // A failed ASSERT in here returns from the lambda, not from the test, so the outer check on
      // ran is needed as well.
      ASSERT_TRUE(testing_host::AddLinkPair(&why) && testing_host::RealIpAll(c.setup, &why)) << why;
      auto got = lib::netlink::RouteTo(c.address);
      // Two levels of result: the outer one fails when the query itself went wrong, the inner one
      // is empty when the kernel has no usable route. Unreachable and prohibited destinations
      // belong to the second kind.
      ASSERT_TRUE(got.has_value()) << got.error().reason;
      bool found = false;
      std::string ip = RealIp({"route", "get", c.address}, &found);
      EXPECT_EQ(got->has_value(), found) << ip;
      EXPECT_EQ(got->has_value(), c.route.has_value());
      // Both sides are dereferenced below, so a case without a route ends here; a mismatch has
      // already been reported above.
      if (!*got || !c.route) return;
      const Route& r = **got;
      EXPECT_EQ(r.Device, WordAfter(ip, "dev")) << ip;
      EXPECT_EQ(r.Source, WordAfter(ip, "src")) << ip;
      EXPECT_EQ(r.Gateway, WordAfter(ip, "via")) << ip;
      EXPECT_EQ(r.Device, c.route->Device);
      EXPECT_EQ(r.Source, c.route->Source);
      EXPECT_EQ(r.Gateway, c.route->Gateway);
    }, &why);
    ASSERT_TRUE(ran) << why;
  }
}

// The main table's default routes, as `ip route show default` lists them.
TEST(RouteQueries, DefaultRoutesOfTheMainTable) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> setup;
    std::vector<Route> routes;
  };
  // The expected lists fix an order as well as contents: metric 100 comes before 600 though added
  // later, and IPv4 before IPv6 though added second. Source stays empty unless the route names
  // one.
  const Case cases[] = {
      {"none", {}, {}},
      {"via a gateway", {{"route", "add", "default", "via", "10.0.0.1"}}, {{"eth0", "", "10.0.0.1"}}},
      {"on the link", {{"route", "add", "default", "dev", "eth1"}}, {{"eth1", "", ""}}},
      {"two, by metric",
       {{"route", "add", "default", "via", "10.0.0.1", "metric", "600"},
        {"route", "add", "default", "via", "10.0.0.2", "metric", "100"}},
       {{"eth0", "", "10.0.0.2"}, {"eth0", "", "10.0.0.1"}}},
      {"IPv6 and a source", {{"-6", "route", "add", "default", "via", "fd00::1", "src", "fd00::5"},
                             {"route", "add", "default", "via", "10.0.0.1"}},
       {{"eth0", "", "10.0.0.1"}, {"eth0", "fd00::5", "fd00::1"}}},
      {"another table, another prefix", {{"route", "add", "default", "via", "10.0.0.1", "table", "100"},
                                         {"route", "add", "198.51.100.0/24", "via", "10.0.0.1"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    bool ran = testing_host::InNetworkNamespace("tun9", [&] {
      ASSERT_TRUE(testing_host::AddLinkPair(&why) && testing_host::RealIpAll(c.setup, &why)) << why;
      auto got = lib::netlink::DefaultRoutes();
      ASSERT_TRUE(got.has_value()) << got.error().reason;
      // This has to stop the run on a mismatch, because the loop indexes both lists by the size of
      // the one returned.
      ASSERT_EQ(got->size(), c.routes.size()) << RealIp({"route", "show", "default"});
      for (size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i].Device, c.routes[i].Device) << i;
        EXPECT_EQ((*got)[i].Source, c.routes[i].Source) << i;
        EXPECT_EQ((*got)[i].Gateway, c.routes[i].Gateway) << i;
      }
    }, &why);
    ASSERT_TRUE(ran) << why;
  }
}

// A dump cut anywhere, or ending in an error, gives no route from part of one.
TEST(RouteReply, EveryCutOfADumpIsHandled) {
  // The prefix length stays 0, which is what makes this a default route; table and type are set so
  // that it reads as an ordinary route of the main table.
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_type = RTN_UNICAST;
  Bytes body;
  Append(body, &rt, sizeof rt);
  for (const Bytes& a : {Attr(RTA_OIF, &kOif, 4), Attr(RTA_GATEWAY, V4("10.0.0.1").data(), 4)}) {
    Append(body, a.data(), a.size());
  }
  // The route message takes 44 bytes and the closing one 20. A cut at 44 therefore holds a whole
  // route but no end of the dump.
  Bytes whole = Join(Message(RTM_NEWROUTE, kSeq, body), Message(NLMSG_DONE, kSeq, Bytes(4)));
  std::vector<lib::netlink::DumpedRoute> routes;
  auto done = lib::netlink::ParseDefaultRoutes(whole, kSeq, AF_INET, &routes);
  ASSERT_TRUE(done.has_value()) << done.error().reason;
  EXPECT_TRUE(*done);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].oif, kOif);
  EXPECT_EQ(routes[0].gateway, "10.0.0.1");
  for (size_t n = 0; n < whole.size(); ++n) {
    // The list is emptied before each parse so that its size speaks for this cut alone.
    routes.clear();
    auto cut = lib::netlink::ParseDefaultRoutes(std::span<const uint8_t>(whole.data(), n), kSeq, AF_INET, &routes);
    // A cut may fail or report the dump as unfinished, whatever it has collected by then; if it
    // claims to be finished, the one route must be there.
    EXPECT_TRUE(!cut || !*cut || routes.size() == 1) << n;
  }
  routes.clear();
  auto refused = lib::netlink::ParseDefaultRoutes(Message(NLMSG_ERROR, kSeq, ErrorBody(-EPERM)), kSeq, AF_INET, &routes);
  // Unlike ParseRouteReply, which hands a refusal back as a number, the dump parser turns it into
  // a failure.
  EXPECT_FALSE(refused.has_value());
}

TEST(RouteQueries, LinkMtuMatchesIpLinkShow) {
  std::string why;
  bool ran = testing_host::InNetworkNamespace("tun9", [&] {
    ASSERT_TRUE(testing_host::AddLinkPair(&why)) << why;
    // 68 is the smallest MTU IPv4 allows and 9000 a usual jumbo size. Each value is set through ip
    // first, then compared both with the number and with what ip shows.
    for (int mtu : {1500, 1400, 9000, 68}) {
      bool ok = false;
      RealIp({"link", "set", "eth0", "mtu", std::to_string(mtu)}, &ok);
      ASSERT_TRUE(ok) << mtu;
      auto got = lib::netlink::LinkMTU("eth0");
      ASSERT_TRUE(got.has_value()) << got.error().reason;
      EXPECT_EQ(*got, mtu);
      EXPECT_EQ(std::to_string(*got), WordAfter(RealIp({"link", "show", "eth0"}), "mtu"));
    }
    EXPECT_FALSE(lib::netlink::LinkMTU("eth7").has_value());  // no such link here
  }, &why);
  ASSERT_TRUE(ran) << why;
}

}  // namespace
