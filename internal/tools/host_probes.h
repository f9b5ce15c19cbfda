// Probes of the host's own network, asked afresh on every call: the device and
// source address of the route to the outside and that device's MTU (from the
// kernel, no tool run), IPv4 forwarding, and the public address as an outside
// echo service sees it.
#pragma once
#include <string>

namespace tools {

// The output device and the preferred source address of the kernel's route
// to the outside (8.8.8.8); empty when there is no such route.
std::string GetDefaultDevice();
std::string GetDefaultIP();

// The default device's MTU as decimal text; empty when unknown (no device
// is queried when there is no default device).
std::string GetDefaultMTU();

// True exactly when /proc/sys/net/ipv4/ip_forward reads "1\n"; a failed read
// is logged and counts as off.
bool IsIpForwardingEnabled();

// The address the echo service answered through curl, trimmed; empty on
// failure or when the answer is not an IP address (an error page, a captive
// portal's page). The lookup is given a few seconds at most.
std::string GetPublicIP();

}  // namespace tools
