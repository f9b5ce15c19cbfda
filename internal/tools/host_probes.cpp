/*
 * Answers questions about the host's own network by asking the kernel, or curl for the public
 * address. Device, source address and MTU all start from OutsideRoute, and each call looks the
 * route up again, so two calls in a row may see different routes. Failures come back as an empty
 * result or as false, so callers can't tell them from "there is none".
 */
#include "internal/tools/host_probes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "config/settings.h"
#include "internal/tools/iptools.h"
#include "internal/tools/runner.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"
#include "lib/text/text.h"
#include "lib/netlink/route.h"

namespace tools {
namespace {

constexpr char kOutsideAddress[] = "8.8.8.8";
constexpr char kForwardingFile[] = "/proc/sys/net/ipv4/ip_forward";

// The kernel's route to the outside; empty when there is none or it cannot
// be read (the failure is logged).
std::optional<lib::netlink::Route> OutsideRoute() {
  auto route = lib::netlink::RouteTo(kOutsideAddress);
  if (!route) {
    lib::log::Print(route.error());
    return std::nullopt;
  }
  return *route;
}

}  // namespace

std::string GetDefaultDevice() {
  auto route = OutsideRoute();
  return route ? route->Device : std::string();
}

std::string GetDefaultIP() {
  auto route = OutsideRoute();
  return route ? route->Source : std::string();
}

std::string GetDefaultMTU() {
  std::string device = GetDefaultDevice();
  // A failed route lookup was already logged by OutsideRoute, so this return adds no line of its
  // own.
  if (device.empty()) return {};
  auto mtu = lib::netlink::LinkMTU(device);
  if (!mtu) {
    lib::log::Print(mtu.error());
    return {};
  }
  return std::to_string(*mtu);
}

bool IsIpForwardingEnabled() {
  auto text = lib::fs::ReadFileText(kForwardingFile);
  if (!text) {
    lib::log::Print(text.error());
    return false;
  }
  return *text == "1\n";
}

std::string GetPublicIP() {
  // -f: an error page (a captive portal's, say) is a failure, not an answer.
  // An address is short: a longer answer ends the lookup at once, unread.
  RunResult r = RunArgvStdOut({"curl", "-fsS", std::string(config::PublicIPURL)}, kLookupLimit, kLookupCapture);
  if (!r.ok()) return {};
  // A line break after the address has to go first, since IsIPAddress accepts no surrounding
  // space.
  std::string answer(lib::text::TrimSpace(r.output));
  return IsIPAddress(answer) ? answer : std::string();
}

}  // namespace tools

namespace tools {

std::string GetHostName() {
  // Zeroed and filled to one byte less than its size, so the text is terminated even if the name
  // was cut.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::vector<std::string> GetOwnAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    lib::log::Printf("getifaddrs: {}", std::strerror(errno));
    return {};
  }
  std::vector<std::string> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    }
    // Other families, such as the link-layer entries, leave raw null and are skipped. The text is
    // copied, so the list can be freed after the loop.
    if (raw != nullptr && ::inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof text) != nullptr) {
      out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tools
