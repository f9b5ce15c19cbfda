/*
 * Answers questions about the host from /proc files, kernel calls and the output of tools such as
 * wg, nft, getent and timedatectl, and works out from the configuration whether peer traffic
 * leaves the client network. Functions keep no state between calls, so they need no order. Names
 * that end up in a path, a kernel request or a command line pass IsInterfaceName or IsHostName
 * first. Parsing is kept apart from reading: BoundUdpPorts and GetentAddresses take plain text
 * that IsUdpPortBound and ResolveName fetch. Readers returning an optional keep "could not be
 * read" apart from "no", while IsLinkUp, LinkHasIPv6 and IsUdpPortBound answer false for both.
 */
#include "internal/host/self_check_facts.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/host/dns_probe.h"
#include "internal/net/address_pool.h"
#include "internal/net/reach.h"
#include "lib/fs/file.h"
#include "lib/netlink/route.h"
#include "lib/text/text.h"

namespace host {

namespace {

// Whether a custom profile (the server's Allowed IPs) holds a network
// outside the client network.
bool CustomReachesBeyond(const config::Config& c) {
  auto client = net::ParseIPPrefix(c.NetworkCIDR);
  for (const net::IPPrefix& p : net::ParseIPList(c.WgSelf.AllowedIPs)) {
    // With a client network that does not parse, the first listed network already counts as
    // beyond; an empty list never does. The lengths are compared before Covers is asked, so a
    // network with another len is outside without that call.
    if (!client || p.len != client->len || !net::Covers(*client, p)) return true;
  }
  return false;
}

bool ReachesBeyond(const config::Config& c, const config::WgPeer& p) {
  switch (net::ReachOf(c, p)) {
    case net::Reach::Tunnel: return false;
    case net::Reach::Home:
    case net::Reach::All: return true;
    case net::Reach::Custom: return CustomReachesBeyond(c);
  }
  // Reached only by a value outside the cases above; each case returns by itself.
  return false;
}

}  // namespace

// Disabled peers are passed over and do not set any, so a configuration holding only disabled
// peers is judged like one with no peers, by a default-made WgPeer. One enabled peer that stays
// inside is enough to rule that fallback out.
bool SomePeerReachesBeyond(const config::Config& c) {
  bool any = false;
  for (const config::WgPeer& p : c.WgPeers) {
    if (!p.Enabled) continue;
    any = true;
    if (ReachesBeyond(c, p)) return true;
  }
  return !any && ReachesBeyond(c, config::WgPeer{});  // no peer yet: the server's choice for the first
}

bool IsInterfaceName(std::string_view name) {
  // 15 bytes is what the kernel's 16-byte name field holds beside its final NUL; IsLinkUp relies
  // on this bound for its copy. Refusing '/', "." and ".." keeps the name a single path component
  // under /proc/sys.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and so be
    // refused as if they were control characters.
    return ch == '/' || ch == ':' || static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f;
  });
}

namespace {

std::string ForwardingPath(std::string_view iface) {
  return "/proc/sys/net/ipv4/conf/" + std::string(iface) + "/forwarding";
}

// A socket to ask the kernel about links of this network namespace; closed
// with the object.
struct LinkSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~LinkSocket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// nullopt means the switch could not be read, which a caller must not take for "off". The file's
// text ends in a newline, hence the trim before comparing.
std::optional<bool> IsInterfaceForwarding(std::string_view iface) {
  if (!IsInterfaceName(iface)) return std::nullopt;
  auto text = lib::fs::ReadFileText(ForwardingPath(iface));
  if (!text) return std::nullopt;
  return lib::text::TrimSpace(*text) == "1";
}

std::optional<bool> IsIPv6Forwarding() {
  auto text = lib::fs::ReadFileText("/proc/sys/net/ipv6/conf/all/forwarding");
  if (!text) return std::nullopt;
  return lib::text::TrimSpace(*text) == "1";
}

std::optional<int> AcceptRA(std::string_view iface) {
  if (!IsInterfaceName(iface)) return std::nullopt;
  auto text = lib::fs::ReadFileText("/proc/sys/net/ipv6/conf/" + std::string(iface) + "/accept_ra");
  if (!text) return std::nullopt;
  std::string_view v = lib::text::TrimSpace(*text);
  // Only the three known settings are turned into a number: "2" gives '2' - '0' = 2. Other text is
  // reported as unread rather than guessed at.
  if (v == "0" || v == "1" || v == "2") return v[0] - '0';
  return std::nullopt;
}

bool IsLinkUp(std::string_view iface) {
  if (!IsInterfaceName(iface)) return false;
  // Any socket will do for this request, since the kernel looks the link up by the name in req; no
  // packet is sent.
  LinkSocket s;
  if (s.fd < 0) return false;
  ifreq req{};
  // The zeroed req supplies the NUL after the name: at most 15 bytes are copied into a 16-byte
  // field.
  std::memcpy(req.ifr_name, iface.data(), iface.size());
  if (::ioctl(s.fd, SIOCGIFFLAGS, &req) != 0) return false;
  return (req.ifr_flags & IFF_UP) != 0;
}

std::optional<int> LinkMtu(std::string_view iface) {
  if (!IsInterfaceName(iface)) return std::nullopt;
  auto mtu = lib::netlink::LinkMTU(iface);
  if (!mtu) return std::nullopt;
  return *mtu;
}

bool LinkHasIPv6(std::string_view iface) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // getifaddrs lists one entry per address, and an entry may have no address at all, so the null
    // test has to come before the family is read. The family test is also what makes the cast
    // below valid.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 || iface != a->ifa_name) continue;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    found = !IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr);
  }
  ::freeifaddrs(list);
  return found;
}

std::vector<int> BoundUdpPorts(std::string_view procText) {
  // "  sl  local_address rem_address   st ..." then "   0: 00000000:CA6C 00000000:0000 07 ..."
  std::vector<int> ports;
  // Starting at the first newline skips the heading line; text without a newline gives no ports.
  size_t at = procText.find('\n');
  while (at != std::string_view::npos && at + 1 < procText.size()) {
    size_t end = procText.find('\n', at + 1);
    std::string_view line = procText.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    // Moved on before the checks below, so that a line given up with continue still advances the
    // loop.
    at = end;
    // The first colon ends the slot number and the next one after the local address stands before
    // the port. In "   0: 00000000:CA6C ..." colon is 4, local 6 and portAt 14, so characters 15
    // to 18, "CA6C", are read as hexadecimal 51820. The udp6 table writes its address without
    // colons, so the same steps fit it.
    size_t colon = line.find(':');
    size_t local = colon == line.npos ? line.npos : line.find_first_not_of(' ', colon + 1);
    size_t portAt = local == line.npos ? line.npos : line.find(':', local);
    if (portAt == line.npos || portAt + 5 > line.size()) continue;
    int port = 0;
    auto [p, ec] = std::from_chars(line.data() + portAt + 1, line.data() + portAt + 5, port, 16);
    // All four digits must have been used; a port cut short by another character is dropped.
    if (ec == std::errc() && p == line.data() + portAt + 5) ports.push_back(port);
  }
  return ports;
}

// A table that cannot be read is skipped, so a kernel without IPv6 still gets an answer from the
// IPv4 one.
bool IsUdpPortBound(int port) {
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    auto text = lib::fs::ReadFileText(path);
    if (!text) continue;
    std::vector<int> ports = BoundUdpPorts(*text);
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) return true;
  }
  return false;
}

std::string DeviceListenPort(const std::string& iface) {
  if (!IsInterfaceName(iface)) return {};
  RunResult r = RunArgvStdOut({"wg", "show", iface, "listen-port"}, kCheckLimit, kLookupCapture);
  if (!r.ok()) return {};
  return std::string(lib::text::TrimSpace(r.output));
}

namespace {

// Whether program is found on the search path, as the runner looks for it.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    // Without a further colon the count is npos and the rest of the text is the last folder, which
    // is tried before the search gives up. For "/usr/sbin::/bin" the tries are /usr/sbin and /bin;
    // the empty entry is skipped.
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// One tool's reading: the ruleset, or why there is none; neither when the
// tool is not installed (legacy tables then hold no rules).
struct Reading {
  std::optional<Firewall> ruleset;
  std::string unread;
};

Reading ReadLegacy(const std::string& tool, std::string_view family) {
  // An empty Reading adds to neither list in ReadPacketFilter. ReadNft differs here: a missing nft
  // is reported as a reason.
  if (!OnPath(tool)) return {};
  RunResult r = RunArgvStdOut({tool}, kCheckLimit, kMaxRulesetBytes);
  if (!r.ok()) return {std::nullopt, tool + ": " + r.error};
  return {ParseIptablesSave(r.output, family), {}};
}

Reading ReadNft() {
  if (!OnPath("nft")) return {std::nullopt, "nft is not installed"};
  RunResult r = RunArgvStdOut({"nft", "-j", "list", "ruleset"}, kCheckLimit, kMaxRulesetBytes);
  if (!r.ok()) return {std::nullopt, "nft: " + r.error};
  auto fw = ParseNftRuleset(r.output);
  if (!fw) return {std::nullopt, "nft: " + fw.error().reason};
  return {std::move(*fw), {}};
}

}  // namespace

void ReadPacketFilter(std::vector<Firewall>& rulesets, std::vector<std::string>& unread) {
  auto v4 = Beside([] { return ReadLegacy("iptables-legacy-save", "ip"); });
  auto v6 = Beside([] { return ReadLegacy("ip6tables-legacy-save", "ip6"); });
  // The list is evaluated from left to right, so nft runs on this thread while the two legacy
  // tools run on theirs, and results arrive in the order nft, IPv4, IPv6. If no thread could be
  // made, get() runs the tool here instead. r is a copy, which is why its parts may be moved out.
  for (Reading r : {ReadNft(), v4.get(), v6.get()}) {
    if (r.ruleset) rulesets.push_back(std::move(*r.ruleset));
    if (!r.unread.empty()) unread.push_back(std::move(r.unread));
  }
}

std::vector<std::string> GetentAddresses(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == text.npos ? text.npos : end - at);
    at = end == text.npos ? text.size() : end + 1;
    // getent prints an address once per socket type, followed by that type, so only the first
    // column counts and repeats are dropped by the search below. A linear search keeps the
    // resolver's order, which sorting would lose.
    std::string_view first = line.substr(0, line.find_first_of(" \t"));
    std::string address = net::CanonicalAddress(first);
    if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

namespace {

// A DNS name as the resolver takes it: labels of letters, digits, '-' and
// '_', none starting with '-', so it can never read as an option.
bool IsHostName(std::string_view name) {
  // The name is passed to getent as one argument, so its first character decides whether it could
  // be taken for an option.
  if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '.' || ch == '_';
  });
}

}  // namespace

lib::Result<std::vector<std::string>> ResolveName(const std::string& name) {
  if (!IsHostName(name)) return lib::Fail("not a host name");
  RunResult r = RunArgvStdOut({"getent", "ahosts", name}, kResolveLimit, 64 * 1024);
  // getent exits with 2 when the name is not found; tested ahead of the general failure to give
  // that case its own message.
  if (r.exitCode == 2) return lib::Fail("no such name");
  if (!r.ok()) return lib::Fail("getent: " + r.error);
  std::vector<std::string> out = GetentAddresses(r.output);
  if (out.empty()) return lib::Fail("no address");
  return out;
}

DnsAnswer AskDnsServer(const std::string& server) {
  std::string address = net::CanonicalAddress(server);
  // The answer carries server as the caller wrote it, while the query goes to the canonical form.
  if (address.empty()) return {server, false, "not an address"};
  bool answered = AnswersDNS(address, 53, kDnsWait);
  return {server, answered, answered ? "" : "nothing answered, or it refused the query"};
}

ClockFacts ReadClock() {
  RunResult r = RunArgvStdOut({"timedatectl", "show", "-p", "NTPSynchronized", "--value"}, kCheckLimit, kLookupCapture);
  std::string_view value = lib::text::TrimSpace(r.output);
  // Any other output, or a failed run, falls through to the files of systemd-timesyncd. There the
  // synchronized file means yes, its folder alone means no, and neither leaves the state unknown.
  if (r.ok() && (value == "yes" || value == "no")) return {value == "yes", "timedated"};
  std::error_code ec;
  // The form taking ec does not throw; a failed look counts as not there.
  if (std::filesystem::exists("/run/systemd/timesync/synchronized", ec)) return {true, "systemd-timesyncd"};
  if (std::filesystem::exists("/run/systemd/timesync", ec)) return {false, "systemd-timesyncd"};
  return {std::nullopt, {}};
}

}  // namespace host
