/*
 * Answers questions about the host's network by asking the kernel through netlink, getifaddrs and
 * /proc, and an outside service through curl. The default device and address come from a route
 * lookup towards a fixed outside address, and the MTU builds on that device. The network lists
 * combine interface entries with the default routes. Failures come back as empty or false values,
 * or as a partly filled result, so a caller cannot tell a failed reading from a host that lacks
 * the thing asked for.
 */
#include "internal/host/probes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <optional>

#include "config/settings.h"
#include "internal/host/runner.h"
#include "internal/net/address_pool.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"
#include "lib/netlink/route.h"
#include "lib/text/text.h"

namespace host {
namespace {

// Both addresses serve as destinations for the route lookup; the code here opens no connection to
// them.
constexpr char kOutsideAddress[] = "8.8.8.8";
constexpr char kOutsideAddress6[] = "2001:4860:4860::8888";
constexpr char kForwardingFile[] = "/proc/sys/net/ipv4/ip_forward";

// The kernel's route to the outside; empty when there is none or it cannot
// be read (the failure is logged).
std::optional<lib::netlink::Route> OutsideRoute(const char* outside = kOutsideAddress) {
  auto route = lib::netlink::RouteTo(outside);
  if (!route) {
    lib::log::Print(route.error().reason);
    return std::nullopt;
  }
  return *route;
}

}  // namespace

std::string GetDefaultDevice() {
  auto route = OutsideRoute();
  return route ? route->Device : std::string();
}

std::string GetDefaultDevice6() {
  auto route = OutsideRoute(kOutsideAddress6);
  return route ? route->Device : std::string();
}

// The device of the route lookup comes first, then those of the default routes whose gateway has a
// colon, which marks it as IPv6. A device already listed is not added again, and a default route
// without a gateway adds nothing.
std::vector<std::string> GetDefaultDevices6() {
  std::vector<std::string> out;
  auto add = [&out](const std::string& device) {
    if (!device.empty() && std::find(out.begin(), out.end(), device) == out.end()) out.push_back(device);
  };
  add(GetDefaultDevice6());
  auto routes = lib::netlink::DefaultRoutes();
  if (!routes) lib::log::Print(routes.error().reason);
  // When the routes cannot be read the loop runs over an empty list, so the device found by the
  // lookup is still returned.
  for (const lib::netlink::Route& r : routes ? *routes : std::vector<lib::netlink::Route>{}) {
    if (r.Gateway.find(':') != std::string::npos) add(r.Device);
  }
  return out;
}

std::string GetDefaultIP() {
  auto route = OutsideRoute();
  return route ? route->Source : std::string();
}

std::string GetDefaultMTU() {
  std::string device = GetDefaultDevice();
  if (device.empty()) return {};
  auto mtu = lib::netlink::LinkMTU(device);
  if (!mtu) {
    lib::log::Print(mtu.error().reason);
    return {};
  }
  return std::to_string(*mtu);
}

bool IsIpForwardingEnabled() {
  auto text = lib::fs::ReadFileText(kForwardingFile);
  if (!text) {
    lib::log::Print(text.error().reason);
    return false;
  }
  // The kernel ends the value with a newline, so the comparison includes it; a bare "1" would not
  // match.
  return *text == "1\n";
}

std::string GetPublicIP(int family) {
  // -f: an error page (a captive portal's, say) is a failure, not an answer.
  // An address is short: a longer answer ends the lookup at once, unread.
  RunResult r = RunArgvStdOut({"curl", family == 6 ? "-6" : "-4", "-fsS", std::string(config::PublicIPURL)},
                              kLookupLimit, kLookupCapture);
  if (!r.ok()) return {};
  std::string answer(lib::text::TrimSpace(r.output));
  // The service's text is not taken on its word: it must parse as an address, and a colon must be
  // present exactly when family is 6. A page delivered with a success status, or an address of the
  // other family, gives the empty string.
  if (!net::IsIPAddress(answer) || (answer.find(':') != std::string::npos) != (family == 6)) return {};
  return answer;
}

// The IPv6 lookup runs on its own thread while IPv4 is asked here, so the wait is that of the
// slower one, not the sum of both. If no thread can be started, the deferred form runs the IPv6
// lookup inside get(), after the IPv4 one.
PublicAddresses GetPublicAddresses() {
  std::future<std::string> v6;
  try {
    v6 = std::async(std::launch::async, [] { return GetPublicIP(6); });
  } catch (const std::system_error&) {
    v6 = std::async(std::launch::deferred, [] { return GetPublicIP(6); });
  }
  PublicAddresses a;
  a.v4 = GetPublicIP(4);
  a.v6 = v6.get();
  return a;
}

std::string GetHostName() {
  char name[256] = {};
  // The last byte is kept out of the call and stays zero, so the name is terminated even when it
  // is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

namespace {

// The prefix length of a netmask; -1 when it is not one.
int MaskBits(const sockaddr* mask, int family) {
  if (mask == nullptr) return -1;
  const auto* bytes = family == AF_INET
                          ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                          : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int bits = 0;
  for (size_t i = 0; i < (family == AF_INET ? 4u : 16u); ++i) bits += std::popcount(bytes[i]);
  return bits;
}

// The address of an interface entry as text; empty for other families.
std::string EntryAddress(const ifaddrs* a) {
  if (a->ifa_addr == nullptr) return {};
  int family = a->ifa_addr->sa_family;
  // Stays null for entries of other families, such as the link-layer ones getifaddrs also lists on
  // Linux, and these then give the empty string.
  const void* raw = nullptr;
  if (family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
  if (family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
  char text[INET6_ADDRSTRLEN] = {};
  if (raw == nullptr || ::inet_ntop(family, raw, text, sizeof text) == nullptr) return {};
  return text;
}

// The host's interface entries, freed with the pointer; null when they cannot
// be read (the failure is logged).
using Entries = std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)>;
Entries ReadEntries() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    lib::log::Printf("getifaddrs: {}", std::strerror(errno));
    // A null list needs no freeing, and the loops over the entries simply do not run.
    return {nullptr, ::freeifaddrs};
  }
  return {list, ::freeifaddrs};
}

// Every interface's networks: ("10.0.0.0/24", "eth0"); a label ("eth0:1")
// counts as its device.
std::vector<net::HostNetwork> InterfaceNetworks() {
  Entries list = ReadEntries();
  std::vector<net::HostNetwork> out;
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    std::string address = EntryAddress(a);
    // A non-empty address proves that ifa_addr is not null, so it must be tested before the family
    // is read.
    int bits = address.empty() ? -1 : MaskBits(a->ifa_netmask, a->ifa_addr->sa_family);
    if (bits < 0) continue;
    std::string device = a->ifa_name;
    net::HostNetwork n{net::NetworkOf(address + "/" + std::to_string(bits)), device.substr(0, device.find(':'))};
    // Two addresses of one network on the same device give the same entry and are kept once; the
    // same network on two devices is kept for both.
    bool seen = std::any_of(out.begin(), out.end(), [&](const net::HostNetwork& o) {
      return o.prefix == n.prefix && o.device == n.device;
    });
    if (!seen) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

// Sorts the interface networks into those of the host itself, without the tunnel's, and those on
// devices that carry a default route. When the routes cannot be read, own is still filled while
// gateways and uplink stay empty.
net::HostNetworks GetHostNetworks(const std::string& tunnel) {
  net::HostNetworks host;
  std::vector<net::HostNetwork> networks = InterfaceNetworks();
  for (const net::HostNetwork& n : networks) {
    if (n.device != tunnel) host.own.push_back(n);
  }
  auto routes = lib::netlink::DefaultRoutes();
  if (!routes) {
    lib::log::Print(routes.error().reason);
    return host;
  }
  for (const lib::netlink::Route& r : *routes) {
    if (r.Device == tunnel) continue;  // a way into the tunnel is no way out
    if (!r.Gateway.empty()) host.gateways.push_back({net::CanonicalPrefix(r.Gateway), r.Device});
    // Worked out before the inner loop, so that all networks of a new device are added together. A
    // second default route on that device, say IPv6 beside IPv4, finds them there and adds its
    // gateway alone.
    bool seen = std::any_of(host.uplink.begin(), host.uplink.end(), [&](const net::HostNetwork& u) { return u.device == r.Device; });
    for (const net::HostNetwork& n : networks) {
      if (n.device == r.Device && !seen) host.uplink.push_back(n);
    }
  }
  return host;
}

// Takes the IPv4 and IPv6 addresses of all interfaces, loopback and tunnels included, without
// removing repeats; empty when the entries cannot be read.
std::vector<std::string> GetOwnAddresses() {
  Entries list = ReadEntries();
  std::vector<std::string> out;
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (std::string address = EntryAddress(a); !address.empty()) out.push_back(std::move(address));
  }
  return out;
}

}  // namespace host
