// Route and link facts asked of the kernel over rtnetlink, without running a
// tool: the route the kernel would pick for an address (as `ip route get`
// asks it; no packet is sent) and a link's MTU. Answers are read with a time
// limit and checked field by field; failures come back as values.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace lib::netlink {

// The route to one address.
struct Route {
  std::string Device;   // output link name
  std::string Source;   // preferred source address; empty when the kernel names none
  std::string Gateway;  // next hop; empty for an on-link route
};

// The route to address (IPv4 or IPv6 text); no value when the kernel has no
// usable route (unreachable, prohibited); an error text when the address is
// not an address or the kernel cannot be asked.
lib::Result<std::optional<Route>> RouteTo(std::string_view address);

// The default routes of the main table, IPv4 then IPv6, as `ip route show
// default` and `ip -6 route show default` list them (Source empty unless the
// route names one). A route spread over several next hops is left out.
lib::Result<std::vector<Route>> DefaultRoutes();

// The MTU of the link called name.
lib::Result<int> LinkMTU(std::string_view name);

// What one received buffer says about the request numbered seq. Messages
// with another number are stale answers and skipped.
struct RouteReply {
  bool answered = false;  // the buffer held the answer to seq
  int error = 0;          // errno the kernel answered with (positive); 0 with a route
  uint32_t oif = 0;       // output link index
  std::string source, gateway;
};

// One route of a table dump, as far as the default routes need it.
struct DumpedRoute {
  uint32_t oif = 0;
  std::string source, gateway;
};
// What one received buffer of a dump for family holds: its default routes of
// the main table appended to *routes; true once the dump's end (numbered seq)
// was read. A malformed buffer or an error answer gives an error text.
lib::Result<bool> ParseDefaultRoutes(std::span<const uint8_t> buf, uint32_t seq, uint8_t family,
                                     std::vector<DumpedRoute>* routes);

// Reads a buffer of route messages for an address of family (AF_INET or
// AF_INET6); a malformed buffer gives an error text.
lib::Result<RouteReply> ParseRouteReply(std::span<const uint8_t> buf, uint32_t seq, uint8_t family);

}  // namespace lib::netlink
