#include "internal/tools/host_probes.h"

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
  std::string answer(lib::text::TrimSpace(r.output));
  return IsIPAddress(answer) ? answer : std::string();
}

}  // namespace tools
