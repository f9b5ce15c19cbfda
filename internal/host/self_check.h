// The self-check's verdicts: each line decided from facts read from the
// kernel and the host's tools (self_check_facts.h reads them), with the
// reason in plain words and the fix. Pure: nothing here reads or changes
// the host, so every decision is tested from fixed inputs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/host/firewall_reading.h"

namespace host {

enum class Verdict { Pass, Warn, Fail };

struct CheckLine {
  std::string id;      // stable name of the line ("tunnel", "forwarding", "drop-1"...)
  Verdict verdict = Verdict::Pass;
  std::string title;   // what is checked
  std::string reason;  // what was found
  std::string fix;     // what to do; empty on a pass
  std::string action;  // the fix the console applies itself (a button); empty for none
};

std::string VerdictName(Verdict v);  // "pass", "warn", "fail"

// The tunnel's device and its UDP port.
struct TunnelFacts {
  std::string iface;
  bool device = false;        // the WireGuard device exists
  bool up = false;            // its link is up
  std::string listenPort;     // the port the device reports; empty when unknown
  std::string storedPort;     // the port the profiles name
  bool bound = false;         // a UDP socket is bound to listenPort
};
CheckLine CheckTunnel(const TunnelFacts& f);

struct ForwardingFacts {
  std::string tunnel, uplink;   // uplink empty when there is no way out
  std::optional<bool> tunnelOn, uplinkOn;  // unread when the switch cannot be read
  bool beyond = false;          // some peer reaches beyond the board
};
CheckLine CheckForwarding(const ForwardingFacts& f);

// IPv6 through the board: the global switch (the kernel forwards IPv6 by it
// alone) and the router advertisements the uplinks keep taking meanwhile.
struct Forwarding6Facts {
  std::string network6;     // the IPv6 client network; empty: the tunnel carries no IPv6
  std::optional<bool> on;   // unread without IPv6 in the kernel
  std::vector<std::pair<std::string, std::optional<int>>> uplinks;  // the IPv6 uplinks and their accept_ra
};
CheckLine CheckForwarding6(const Forwarding6Facts& f);

// What the NAT line and the drop lines read of the packet filter.
struct FilterFacts {
  std::vector<Firewall> rulesets;  // nftables and the legacy tables that could be read
  std::vector<std::string> unread; // why a ruleset could not be read
  std::string clientNetwork;       // the client network ("10.6.0.0/24")
  std::string tunnel;              // the tunnel's interface
  int port = 0;                    // the tunnel's UDP port
  bool beyond = false;
  std::string ownTable = "tarnvel";  // the console's own nftables table
};
CheckLine CheckNat(const FilterFacts& f);
// NAT66 for the IPv6 client network network6 (CheckNat's reading of the
// packet filter); with masquerading off, whether such a network can be
// routed at all (a unique local one cannot).
CheckLine CheckNat6(const FilterFacts& f, const std::string& network6, bool masquerade);
// One failing line per chain that drops what the tunnel needs; one passing
// line when none does.
std::vector<CheckLine> CheckDrops(const FilterFacts& f);

struct PublicNameFacts {
  std::string name;                    // the server's public name or address
  std::string publicIP;                // what the public lookup sees; empty when it failed
  std::vector<std::string> resolved;   // what the board's resolver gives for name
  std::string resolveError;            // why it gave nothing
  std::string publicIP6{};             // what the lookup sees over IPv6 (a temporary address as a rule)
  std::vector<std::string> stable6{};  // the board's stable IPv6 addresses on its IPv6 uplink
};
// The name (or literal) leads to an address the lookup sees, in either
// family, or to a stable IPv6 address of the board.
CheckLine CheckPublicName(const PublicNameFacts& f);
// The IPv6 addresses the name gives (its AAAA records, or an IPv6 literal):
// the board's stable ones, not the temporary one the lookup sees, nor
// another host's. No line when the name gives no IPv6 address.
std::optional<CheckLine> CheckPublicName6(const PublicNameFacts& f);

struct MtuFacts {
  std::string tunnel, uplink;
  std::optional<int> tunnelMtu, uplinkMtu;
  bool ipv6 = false;  // IPv6 runs in the tunnel
};
CheckLine CheckMtu(const MtuFacts& f);

struct DnsAnswer {
  std::string server;
  bool answered = false;
  std::string error;  // why not; or the server's refusal
};
std::vector<CheckLine> CheckDns(const std::vector<DnsAnswer>& answers);

struct ClockFacts {
  std::optional<bool> synchronised;  // unread when neither timedated nor the file says
  std::string source;                // what said it
};
CheckLine CheckClock(const ClockFacts& f);

// One peer's counters at two reads a short time apart.
struct PeerTraffic {
  std::string name;
  bool online = false;  // a recent handshake
  int64_t rx0 = 0, tx0 = 0, rx1 = 0, tx1 = 0;
  // The console's table's counters of what the peer sent out through the
  // board and of the answers that came back; unread without the table.
  std::optional<std::pair<uint64_t, uint64_t>> outAndBackPackets;
};
// The peers whose traffic goes in and never comes back; one passing line
// when none does.
std::vector<CheckLine> CheckPeerTraffic(const std::vector<PeerTraffic>& peers);

// Data quotas: the peers over their quota (by the use the console counts)
// that the tunnel's device still carries, which the kernel then lets through.
struct QuotaFacts {
  std::string iface;
  size_t limited = 0;                // peers with a quota
  std::vector<std::string> carried;  // names of those over it still on the device
};
// No line while no peer has a quota.
std::optional<CheckLine> CheckQuotas(const QuotaFacts& f);

// The router's port forward, which cannot be seen from inside: what to forward.
std::string PortForwardNote(const std::string& port, const std::string& lanAddress);
// What an IPv6 router needs instead, a pinhole to the board's stable
// address; empty when the board has no stable IPv6 address.
std::string PinholeNote(const std::string& port, const std::vector<std::string>& stable6);

}  // namespace host
