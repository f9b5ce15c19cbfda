#include "handlers/reach_fields.h"

#include <algorithm>

#include "internal/firewall/table.h"
#include "internal/host/dns_probe.h"
#include "internal/host/probes.h"
#include "internal/wgconf/profile.h"

namespace handlers {

std::string CheckReach(std::string_view v) {
  if (net::ParseReach(v)) return {};
  return "Choose tunnel, home, all or custom.";
}

std::string CheckHomeNetworks(std::string_view v) {
  auto list = net::NetworkList(v);
  if (!list) return "Not a network list: " + list.error().reason + ". Use networks such as 192.168.1.0/24 or 2001:db8:1::/64, comma-separated.";
  return {};
}

std::string StoredHomeNetworks(std::string_view typed, const std::vector<std::string>& detected) {
  auto list = net::NetworkList(typed);
  if (!list || list->empty()) return {};
  // In any order: the host may list its IPv6 prefixes otherwise by the time the form comes back.
  std::vector<std::string> mine = *list, found = detected;
  std::sort(mine.begin(), mine.end());
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (mine == found) return {};
  return net::JoinList(*list);
}

bool BoardAnswersDNSFor(const config::Config& c, net::Reach r) {
  if (r != net::Reach::All || !c.WgSelf.DNS.empty()) return false;
  std::string board = wgconf::BoardTunnelAddress(c);
  if (board.empty()) return false;
  // Asked only while the address is the board's own (the tunnel up): else
  // the query would go out of the board to whoever holds it.
  std::vector<std::string> own = host::GetOwnAddresses();
  return std::find(own.begin(), own.end(), board) != own.end() && host::AnswersDNS(board);
}

std::string DNSServerNeeded(const config::Config& c, net::Reach r) {
  if (!wgconf::NeedsDNSServer(c, r, BoardAnswersDNSFor(c, r))) return {};
  return "A full tunnel needs a DNS server for its peers: enter one under Private DNS, or run one on the board "
         "that answers on " + wgconf::BoardTunnelAddress(c) + " port 53 (none answers there now).";
}

namespace {

// The interfaces the home networks are detected on: one name, or each
// family's when IPv6 leaves by another; empty when there is none.
std::string UplinksText(const config::Config& c) {
  std::string v4 = firewall::Uplink(c.WgInterface);
  std::string v6 = c.NetworkCIDR6.empty() ? std::string() : firewall::Uplink6(c.WgInterface);
  if (v6.empty() || v6 == v4) return v4;
  if (v4.empty()) return v6 + " (IPv6)";
  return v4 + " (IPv4) and " + v6 + " (IPv6)";
}

}  // namespace

void SetReachData(lib::tmpl::Map& data, const config::Config& c) {
  net::Reach r = net::ParseReach(c.WgSelf.Reach).value_or(net::Reach::Custom);
  std::vector<std::string> detected = firewall::DetectHomeNetworks(c);
  data.Set("Reach", std::string(net::ReachName(r)));
  data.Set("HomeNetworks", c.WgSelf.HomeNetworks.empty() ? net::JoinList(detected) : c.WgSelf.HomeNetworks);
  data.Set("Detected", net::JoinList(detected));
  data.Set("Uplink", UplinksText(c));
  data.Set("DNSNeeded", DNSServerNeeded(c, r));
}

}  // namespace handlers
