#include "internal/wgconf/profile.h"

#include "internal/wgconf/wg_text.h"

namespace wgconf {

namespace {

// The home networks less one that holds the server's public address: a
// profile that sent its own endpoint into the tunnel would never connect
// (and wg-quick refuses a route over the one it reaches the board by).
std::vector<std::string> WithoutEndpoint(const config::Config& c, const std::vector<std::string>& home) {
  if (!net::IsIPAddress(c.WgSelf.FQDN)) return home;
  auto endpoint = net::ParseIPPrefix(c.WgSelf.FQDN);
  std::vector<std::string> out;
  for (const std::string& n : home) {
    auto p = net::ParseIPPrefix(n);
    if (!p || !endpoint || !net::Covers(*p, *endpoint)) out.push_back(n);
  }
  return out;
}

}  // namespace

std::string ProfileAllowedIPs(const config::Config& c, net::Reach r, const std::vector<std::string>& home) {
  if (r == net::Reach::Custom) return c.WgSelf.AllowedIPs;
  return net::JoinList(net::ReachNetworks(r, c, WithoutEndpoint(c, home)));
}

std::string BoardTunnelAddress(const config::Config& c) {
  std::vector<net::IPPrefix> own = net::ParseIPList(c.WgSelf.Address);
  return own.empty() ? std::string() : net::AddressText(own.front());
}

std::string ProfileDNS(const config::Config& c, net::Reach r, bool boardAnswersDNS) {
  if (!c.WgSelf.DNS.empty() || r != net::Reach::All || !boardAnswersDNS) return c.WgSelf.DNS;
  return BoardTunnelAddress(c);
}

bool NeedsDNSServer(const config::Config& c, net::Reach r, bool boardAnswersDNS) {
  return r == net::Reach::All && ProfileDNS(c, r, boardAnswersDNS).empty();
}

std::string ProfileText(const config::Config& c, config::WgPeer peer, const ProfileFacts& facts) {
  net::Reach r = net::ReachOf(c, peer);
  peer.DNS = ProfileDNS(c, r, facts.boardAnswersDNS);
  config::WgPeer server = c.WgSelf;
  server.AllowedIPs = ProfileAllowedIPs(c, r, net::HomeNetworksOf(c, facts.detectedHome));
  return GenerateWGConf(peer, {server});
}

}  // namespace wgconf
