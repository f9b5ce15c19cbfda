// Probes of the host's own network, asked afresh on every call: the device and
// source address of the route to the outside and that device's MTU (from the
// kernel, no tool run), IPv4 forwarding, the public address in each family
// as an outside echo service sees it, the host's own name and addresses, and its networks
// and way out as the record checks take them.
#pragma once
#include <string>
#include <vector>

#include "internal/net/record_checks.h"

namespace host {

// The output device and the preferred source address of the kernel's route
// to the outside (8.8.8.8); empty when there is no such route.
std::string GetDefaultDevice();
std::string GetDefaultIP();

// The output device of the kernel's route to the IPv6 outside
// (2001:4860:4860::8888); empty when there is none.
std::string GetDefaultDevice6();
// The devices of the board's IPv6 default routes (an IPv6 next hop), and
// that of the route to the IPv6 outside, without repeats: the interfaces
// that router advertisements give the board its IPv6 way out on.
std::vector<std::string> GetDefaultDevices6();

// The default device's MTU as decimal text; empty when unknown (no device
// is queried when there is no default device).
std::string GetDefaultMTU();

// True exactly when /proc/sys/net/ipv4/ip_forward reads "1\n"; a failed read
// is logged and counts as off.
bool IsIpForwardingEnabled();

// The address the echo service answered through curl over IPv4 (family 4,
// `curl -4`) or IPv6 (6, `curl -6`), trimmed; empty on failure or when the
// answer is not an IP address of that family (an error page, a captive
// portal's page). The lookup is given a few seconds at most.
std::string GetPublicIP(int family);

// The public address in each family, as the echo service sees it; empty
// where that family's lookup failed.
struct PublicAddresses {
  std::string v4, v6;
  bool empty() const { return v4.empty() && v6.empty(); }
  friend bool operator==(const PublicAddresses&, const PublicAddresses&) = default;
};
// Both lookups, side by side.
PublicAddresses GetPublicAddresses();

// The host's name as the kernel holds it (one label, "board"); empty when unknown.
std::string GetHostName();
// The address of every interface of the host, IPv4 and IPv6, in canonical
// text ("10.0.0.5", "fe80::1"; no zone); empty when they cannot be read.
std::vector<std::string> GetOwnAddresses();

// The host's networks (every interface's but tunnel's), and the networks and
// gateways of its default routes, from the kernel (no tool run). What cannot
// be read is logged and left out.
net::HostNetworks GetHostNetworks(const std::string& tunnel);

}  // namespace host
