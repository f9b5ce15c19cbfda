// What the self-check reads of the host, each read bounded in time: the
// per-interface forwarding switches, a link's state and MTU, the bound UDP ports, the
// packet filter (nftables, and the legacy iptables tables where that tool is
// installed), the board's resolver, a DNS server's answer, and the clock's
// synchronisation. Facts come from the kernel and the tools, never from what
// the console's record says.
#pragma once
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/config.h"
#include "internal/host/runner.h"
#include "internal/host/self_check.h"
#include "lib/error/error.h"

namespace host {

// Each tool the check runs gets at most this long: the probes run side by
// side, so the page waits about as long as the slowest.
inline constexpr Limit kCheckLimit{2000};
// How long the board's resolver is given for the public name: a resolver
// that answers at all answers well within it.
inline constexpr Limit kResolveLimit{1000};
// How long a DNS server is given to answer.
inline constexpr std::chrono::milliseconds kDnsWait{1000};

// fn on a thread of its own, or here and now (when its answer is asked) if
// no thread can be made: the probes of one check run side by side.
template <class Fn>
auto Beside(Fn fn) {
  try {
    return std::async(std::launch::async, std::move(fn));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(fn));
  }
}

// Whether some enabled peer's packets go beyond the board (its home networks
// or the internet) by the reach in force for it: home and all do; custom
// does when its profile (the server's Allowed IPs) holds a network outside
// the client network. With no peer yet, the server's choice decides.
bool SomePeerReachesBeyond(const config::Config& c);

// A kernel interface name: 1 to 15 bytes, no '/', no white space, not "." or "..".
bool IsInterfaceName(std::string_view name);

// /proc/sys/net/ipv4/conf/<iface>/forwarding; unread for a bad name or a
// missing interface.
std::optional<bool> IsInterfaceForwarding(std::string_view iface);
// /proc/sys/net/ipv6/conf/all/forwarding, the switch the kernel forwards
// IPv6 by; unread without IPv6 in the kernel.
std::optional<bool> IsIPv6Forwarding();
// /proc/sys/net/ipv6/conf/<iface>/accept_ra; unread for a bad name or a
// missing interface.
std::optional<int> AcceptRA(std::string_view iface);
// Whether the link is administratively up (/sys/class/net/<iface>/flags).
bool IsLinkUp(std::string_view iface);
// The link's MTU from the kernel; unread when there is no such link.
std::optional<int> LinkMtu(std::string_view iface);
// Whether the link holds an IPv6 address that is not link-local.
bool LinkHasIPv6(std::string_view iface);

// Whether a UDP socket (IPv4 or IPv6) is bound to the port, from
// /proc/net/udp and /proc/net/udp6.
bool IsUdpPortBound(int port);
// The ports of the bound UDP sockets in one /proc/net/udp text.
std::vector<int> BoundUdpPorts(std::string_view procText);
// The listen port the WireGuard device reports (`wg show <iface> listen-port`);
// empty when it cannot be read.
std::string DeviceListenPort(const std::string& iface);

// The packet filter: `nft -j list ruleset`, `iptables-legacy-save` and
// `ip6tables-legacy-save` (these where installed), side by side. What could be read goes into
// rulesets, why a tool failed into unread.
void ReadPacketFilter(std::vector<Firewall>& rulesets, std::vector<std::string>& unread);

// The addresses the board's resolver gives for name (`getent ahosts`), or
// why it gives none.
lib::Result<std::vector<std::string>> ResolveName(const std::string& name);
// The distinct addresses of `getent ahosts` output, in order.
std::vector<std::string> GetentAddresses(std::string_view text);

// One query of the console's own to server (port 53, host::AnswersDNS),
// answered within kDnsWait.
DnsAnswer AskDnsServer(const std::string& server);

// What timedated says (`timedatectl show -p NTPSynchronized --value`), else
// whether /run/systemd/timesync/synchronized exists.
ClockFacts ReadClock();

}  // namespace host
