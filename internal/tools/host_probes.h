// Probes of the host's own network, asked afresh on every call: the device and
// source address of the route to the outside, that device's MTU, IPv4
// forwarding, and the public address as an outside echo service sees it.
#pragma once
#include <string>

namespace tools {

// Word 4 / word 6 of the first "ip route get 8.8.8.8" output; empty when the
// output is too short to hold it.
std::string GetDefaultDevice();
std::string GetDefaultIP();

// The default device's MTU as decimal text; empty when unknown (no device
// is queried when there is no default device).
std::string GetDefaultMTU();

// True exactly when "/usr/sbin/sysctl -b net.ipv4.ip_forward" prints "1".
bool IsIpForwardingEnabled();

// What the echo service answered through curl, unchanged; empty on failure
// (the lookup is given a few seconds at most).
std::string GetPublicIP();

}  // namespace tools
