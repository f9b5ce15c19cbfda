/*
 * Turns the stored choice of what a peer may reach into a list of destination networks. ReachOf
 * settles the choice, and ReachNetworks expands it, taking as its home argument the kind of list
 * HomeNetworksOf returns. Repeats are found by comparing text, which works only because each
 * network is put in canonical form first; WithoutCovered compares parsed prefixes instead. Nothing
 * is kept between calls.
 */
#include "internal/net/reach.h"

#include <algorithm>
#include <array>
#include <utility>

#include "lib/text/text.h"

namespace net {
namespace {

constexpr std::array<std::pair<std::string_view, Reach>, 4> kNames{{
    {"tunnel", Reach::Tunnel},
    {"home", Reach::Home},
    {"all", Reach::All},
    {"custom", Reach::Custom},
}};

}  // namespace

std::optional<Reach> ParseReach(std::string_view text) {
  for (const auto& [name, r] : kNames) {
    if (text == name) return r;
  }
  return std::nullopt;
}

std::string_view ReachName(Reach r) {
  for (const auto& [name, value] : kNames) {
    if (value == r) return name;
  }
  return "custom";
}

Reach ReachOf(const config::Config& c, const config::WgPeer& peer) {
  const std::string& chosen = peer.Reach.empty() ? c.WgSelf.Reach : peer.Reach;
  // A peer's own text that does not parse gives Custom here; it does not fall back to the server's
  // choice.
  return ParseReach(chosen).value_or(Reach::Custom);
}

lib::Result<std::vector<std::string>> NetworkList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = lib::text::TrimSpace(list.substr(0, comma));
    // Without the npos test, npos + 1 would wrap to 0 and the last item would be read forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    std::string network = NetworkOf(item);
    if (network.empty()) return lib::Fail("\"" + std::string(item) + "\" is not a network");
    if (std::find(out.begin(), out.end(), network) == out.end()) out.push_back(std::move(network));
  }
  return out;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::vector<std::string> HomeNetworksOf(const config::Config& c, const std::vector<std::string>& detected) {
  // Only a blank list falls back to detected; one whose items all fail to parse gives no networks.
  if (lib::text::TrimSpace(c.WgSelf.HomeNetworks).empty()) return detected;
  std::vector<std::string> out;
  for (const IPPrefix& p : ParseIPList(c.WgSelf.HomeNetworks)) {
    std::string network = PrefixText(NetworkPart(p));
    if (std::find(out.begin(), out.end(), network) == out.end()) out.push_back(std::move(network));
  }
  return out;
}

std::vector<std::string> ReachNetworks(Reach r, const config::Config& c, const std::vector<std::string>& home) {
  if (r == Reach::Custom) return {};
  if (r == Reach::All) return {"0.0.0.0/0", "::/0"};
  std::vector<std::string> out;
  for (const std::string* network : {&c.NetworkCIDR, &c.NetworkCIDR6}) {
    if (std::string client = NetworkOf(*network); !client.empty()) out.push_back(client);
  }
  if (r == Reach::Home) {
    // Without an IPv6 client network no peer has an IPv6 address to reach them from.
    bool v6 = !NetworkOf(c.NetworkCIDR6).empty();
    for (const std::string& n : home) {
      bool usable = v6 || n.find(':') == std::string::npos;
      // The search compares text, so home must already be canonical for a repeat of a client
      // network to be dropped.
      if (usable && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  }
  return out;
}

std::vector<IPPrefix> WithoutCovered(const std::vector<IPPrefix>& prefixes) {
  std::vector<IPPrefix> out;
  for (const IPPrefix& given : prefixes) {
    IPPrefix p = NetworkPart(given);
    auto covers = [&](const IPPrefix& o) { return o.len == p.len && Covers(o, p); };
    if (std::any_of(out.begin(), out.end(), covers)) continue;
    std::erase_if(out, [&](const IPPrefix& o) { return o.len == p.len && Covers(p, o); });
    out.push_back(p);
  }
  return out;
}

}  // namespace net
