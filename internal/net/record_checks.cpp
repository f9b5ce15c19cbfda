#include "internal/net/record_checks.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "config/identity.h"
#include "internal/net/address_pool.h"
#include "lib/text/base64.h"

namespace net {

namespace {

using config::Config;
using config::WgPeer;

constexpr char kOwnTraffic[] =
    ": the board's own traffic (its DNS, the public address lookup, this console's answers) would go into the "
    "tunnel.";

std::string PeerLabel(const WgPeer& p) { return "peer " + (p.Name.empty() ? p.ID : p.Name); }

// The networks of a list, host bits cleared, so that two ways of writing one
// network compare equal.
std::vector<IPPrefix> Networks(std::string_view list) {
  std::vector<IPPrefix> out = ParseIPList(list);
  for (IPPrefix& p : out) p = NetworkPart(p);
  return out;
}

// The items of now that were not in before (all of them without a before).
std::vector<IPPrefix> Added(const std::vector<IPPrefix>& now, const std::vector<IPPrefix>* before,
                            bool (*same)(const IPPrefix&, const IPPrefix&)) {
  std::vector<IPPrefix> out;
  for (const IPPrefix& p : now) {
    bool old = before && std::any_of(before->begin(), before->end(), [&](const IPPrefix& b) { return same(p, b); });
    if (!old) out.push_back(p);
  }
  return out;
}

bool SameNetwork(const IPPrefix& a, const IPPrefix& b) { return a == b; }

// Whether two key texts hold the same key, however the base64 is written.
bool SameKey(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto x = lib::text::Base64Decode(a), y = lib::text::Base64Decode(b);
  return x && y && x->size() == 32 && *x == *y;
}

// Why privateKey and publicKey cannot be stored together; empty when they
// can (or the private key is not a key: the field check says so).
std::string KeyPairContradiction(const std::string& privateKey, const std::string& publicKey) {
  if (privateKey.empty() || publicKey.empty()) return {};
  auto derived = config::PublicKeyOf(privateKey);
  if (!derived || SameKey(*derived, publicKey)) return {};
  return "This public key does not belong to the private key: clear it to derive it from the private key.";
}

// Whether the pair differs from before's (or there is no before).
bool KeysChanged(const WgPeer& now, const WgPeer* before) {
  return !before || now.PrivateKey != before->PrivateKey || !SameKey(now.PublicKey, before->PublicKey);
}

void Note(Contradictions& out, const char* field, std::string why) {
  if (!why.empty()) out.emplace(field, std::move(why));
}

// The addresses of record that before did not hold (all of them without a before).
std::vector<IPPrefix> AddedAddresses(const WgPeer& record, const WgPeer* before) {
  std::vector<IPPrefix> old = before ? ParseIPList(before->Address) : std::vector<IPPrefix>{};
  return Added(ParseIPList(record.Address), before ? &old : nullptr, SameAddress);
}

// The address of now that another record already holds.
std::string AddressContradiction(const Config& c, const std::string& id, const std::vector<IPPrefix>& added,
                                 bool withServer) {
  for (const IPPrefix& a : added) {
    std::string text = AddressText(a);
    if (withServer) {
      for (const IPPrefix& s : ParseIPList(c.WgSelf.Address)) {
        if (SameAddress(a, s)) return text + " is the server's own address.";
      }
    }
    for (const WgPeer& o : c.WgPeers) {
      if (o.ID == id) continue;
      for (const IPPrefix& b : ParseIPList(o.Address)) {
        if (SameAddress(a, b)) return text + " is already used by " + PeerLabel(o) + ".";
      }
    }
  }
  return {};
}

// The record other than id whose public key is key, as a label; empty when none.
std::string KeyHolder(const Config& c, const std::string& id, const std::string& key, bool withServer) {
  if (key.empty()) return {};
  if (withServer && SameKey(c.WgSelf.PublicKey, key)) return "the server";
  for (const WgPeer& o : c.WgPeers) {
    if (o.ID != id && SameKey(o.PublicKey, key)) return PeerLabel(o);
  }
  return {};
}

// The public key checks of record (id, or the server when withServer is
// false) against before: a pair that does not match, and a key another
// record holds ("each peer" or "the server" needs one of its own).
void NoteKeys(Contradictions& out, const Config& c, const std::string& id, const WgPeer& record,
              const WgPeer* before, bool withServer, std::string_view needs) {
  if (KeysChanged(record, before)) Note(out, "publickey", KeyPairContradiction(record.PrivateKey, record.PublicKey));
  if (before && SameKey(record.PublicKey, before->PublicKey)) return;
  std::string holder = KeyHolder(c, id, record.PublicKey, withServer);
  if (!holder.empty()) {
    Note(out, "publickey",
         "This public key is already used by " + holder + ": " + std::string(needs) + " needs a key of its own.");
  }
}

std::string ListText(const std::vector<IPPrefix>& nets) {
  std::string out;
  for (const IPPrefix& n : nets) out += (out.empty() ? "" : ", ") + PrefixText(n);
  return out;
}

// The added networks that, with the rest, newly cover a whole family.
std::string WholeSpaceContradiction(const std::vector<IPPrefix>& added, const std::vector<IPPrefix>& rest) {
  std::vector<IPPrefix> all = rest;
  all.insert(all.end(), added.begin(), added.end());
  for (size_t len : {size_t{4}, size_t{16}}) {
    if (!CoverFamily(all, len) || CoverFamily(rest, len)) continue;
    std::vector<IPPrefix> mine;
    std::copy_if(added.begin(), added.end(), std::back_inserter(mine), [&](const IPPrefix& p) { return p.len == len; });
    auto whole = std::find_if(mine.begin(), mine.end(), [](const IPPrefix& p) { return p.bits == 0; });
    if (whole != mine.end()) mine = {*whole};  // the one that does it alone
    std::string family = len == 4 ? "IPv4" : "IPv6";
    bool alone = CoverFamily(mine, len);
    return ListText(mine) + (alone ? "" : ", with the networks of the other peers,") +
           (mine.size() == 1 ? " covers every " : " cover every ") + family + " address" + kOwnTraffic;
  }
  return {};
}

// An added network that covers the board's way out.
std::string UplinkContradiction(const std::vector<IPPrefix>& added, const HostNetworks& host) {
  for (const IPPrefix& n : added) {
    for (const HostNetwork& g : host.gateways) {
      auto p = ParseIPPrefix(g.prefix);
      if (p && Covers(n, *p)) return PrefixText(n) + " covers the board's gateway " + AddressText(*p) + " (" + g.device + ")" + kOwnTraffic;
    }
    for (const HostNetwork& u : host.uplink) {
      auto p = ParseIPPrefix(u.prefix);
      if (p && Covers(n, NetworkPart(*p))) {
        return PrefixText(n) + " covers the board's own network " + PrefixText(NetworkPart(*p)) + " (" + u.device +
               ")" + kOwnTraffic;
      }
    }
  }
  return {};
}

// Why mine cannot go to its peer: theirs, routed to holder, shares addresses with it.
std::string OverlapText(const IPPrefix& mine, const IPPrefix& theirs, const WgPeer& holder) {
  std::string what = mine == theirs ? " is already routed to " : " overlaps " + PrefixText(theirs) + ", routed to ";
  return PrefixText(mine) + what + PeerLabel(holder) + ": a network can go to one peer only.";
}

// An added network that shares addresses with another peer's.
std::string OverlapContradiction(const Config& c, const std::string& id, const std::vector<IPPrefix>& added) {
  for (const IPPrefix& n : added) {
    for (const WgPeer& o : c.WgPeers) {
      if (o.ID == id) continue;
      for (const IPPrefix& m : Networks(o.AllowedIPs)) {
        if (Overlap(n, m)) return OverlapText(n, m, o);
      }
    }
  }
  return {};
}

std::string AllowedIPsContradiction(const Config& c, const WgPeer& peer, const WgPeer* before,
                                    const HostNetworks& host) {
  std::vector<IPPrefix> now = Networks(peer.AllowedIPs);
  std::vector<IPPrefix> old = before ? Networks(before->AllowedIPs) : std::vector<IPPrefix>{};
  std::vector<IPPrefix> added = Added(now, before ? &old : nullptr, SameNetwork);
  if (added.empty()) return {};
  std::vector<IPPrefix> rest;  // every routed network but the added ones
  for (const IPPrefix& n : now) {
    if (std::find(added.begin(), added.end(), n) == added.end()) rest.push_back(n);
  }
  for (const WgPeer& o : c.WgPeers) {
    if (o.ID == peer.ID) continue;
    std::vector<IPPrefix> theirs = Networks(o.AllowedIPs);
    rest.insert(rest.end(), theirs.begin(), theirs.end());
  }
  if (std::string why = WholeSpaceContradiction(added, rest); !why.empty()) return why;
  if (std::string why = UplinkContradiction(added, host); !why.empty()) return why;
  return OverlapContradiction(c, peer.ID, added);
}

Contradictions PeerCheck(const Config& c, const WgPeer& peer, const WgPeer* before, const HostNetworks& host) {
  Contradictions out;
  Note(out, "address", AddressContradiction(c, peer.ID, AddedAddresses(peer, before), true));
  NoteKeys(out, c, peer.ID, peer, before, true, "each peer");
  Note(out, "allowedips", AllowedIPsContradiction(c, peer, before, host));
  return out;
}

const WgPeer* StoredPeer(const Config& c, const std::string& id) {
  auto it = std::find_if(c.WgPeers.begin(), c.WgPeers.end(), [&](const WgPeer& p) { return p.ID == id; });
  return it == c.WgPeers.end() ? nullptr : &*it;
}

// A client network checked against the host's when it is new (not was).
void NoteClientNetwork(Contradictions& out, const char* field, const std::string& now, const std::string* was,
                       const HostNetworks& host) {
  auto p = ParseIPPrefix(now);
  auto q = was ? ParseIPPrefix(*was) : std::nullopt;
  if (!p || !q || NetworkPart(*p) != NetworkPart(*q)) Note(out, field, ClientNetworkContradiction(now, host));
}

Contradictions ServerCheck(const Config& saved, const Config* stored, const HostNetworks& host) {
  Contradictions out;
  const WgPeer& self = saved.WgSelf;
  const WgPeer* before = stored ? &stored->WgSelf : nullptr;
  // The server has no ID among the peers: an empty one skips none of them.
  Note(out, "address", AddressContradiction(saved, "", AddedAddresses(self, before), false));
  NoteKeys(out, saved, "", self, before, false, "the server");
  NoteClientNetwork(out, "networkcidr", saved.NetworkCIDR, stored ? &stored->NetworkCIDR : nullptr, host);
  if (!saved.NetworkCIDR6.empty()) {
    NoteClientNetwork(out, "networkcidr6", saved.NetworkCIDR6, stored ? &stored->NetworkCIDR6 : nullptr, host);
  }
  return out;
}

// One routed network and the index of the peer it goes to.
struct Routed {
  IPPrefix net;
  size_t peer;
};

// The first pair of networks of two peers that overlap, one of them added
// (index firstNew on): sorted by family, start and length, a network's
// covering ones are the chain still open before it.
std::optional<AddedPeerContradiction> FirstOverlap(const Config& c, std::vector<Routed> all, size_t firstNew) {
  std::sort(all.begin(), all.end(), [](const Routed& a, const Routed& b) {
    return std::tie(a.net.len, a.net.addr, a.net.bits) < std::tie(b.net.len, b.net.addr, b.net.bits);
  });
  std::vector<const Routed*> open;
  for (const Routed& r : all) {
    while (!open.empty() && (open.back()->net.len != r.net.len || !Covers(open.back()->net, r.net))) open.pop_back();
    for (const Routed* o : open) {
      if (o->peer == r.peer || (o->peer < firstNew && r.peer < firstNew)) continue;
      const Routed& mine = o->peer > r.peer ? *o : r;
      const Routed& theirs = o->peer > r.peer ? r : *o;
      return AddedPeerContradiction{mine.peer, OverlapText(mine.net, theirs.net, c.WgPeers[theirs.peer])};
    }
    open.push_back(&r);
  }
  return std::nullopt;
}

// The added peer whose networks, with all the others, newly cover a family.
std::optional<AddedPeerContradiction> FirstWholeSpace(const std::vector<Routed>& all, size_t firstNew) {
  std::vector<IPPrefix> every, stored;
  for (const Routed& r : all) {
    every.push_back(r.net);
    if (r.peer < firstNew) stored.push_back(r.net);
  }
  for (size_t len : {size_t{4}, size_t{16}}) {
    if (!CoverFamily(every, len) || CoverFamily(stored, len)) continue;
    // The last added peer with a network of this family completes the cover.
    auto last = std::find_if(all.rbegin(), all.rend(), [&](const Routed& r) { return r.peer >= firstNew && r.net.len == len; });
    std::vector<IPPrefix> mine, rest;
    for (const Routed& r : all) (r.peer == last->peer ? mine : rest).push_back(r.net);
    std::string why = WholeSpaceContradiction(mine, rest);
    if (why.empty()) why = ListText(mine) + ", with the networks of the other peers, cover every address" + kOwnTraffic;
    return AddedPeerContradiction{last->peer, why};
  }
  return std::nullopt;
}

}  // namespace

std::optional<AddedPeerContradiction> AddedPeersContradiction(const Config& c, size_t firstNew,
                                                              const HostNetworks& host) {
  std::vector<Routed> all;
  for (size_t i = 0; i < c.WgPeers.size(); ++i) {
    std::vector<IPPrefix> nets = Networks(c.WgPeers[i].AllowedIPs);
    if (i >= firstNew) {
      if (std::string why = UplinkContradiction(nets, host); !why.empty()) return AddedPeerContradiction{i, why};
    }
    for (const IPPrefix& n : nets) all.push_back({n, i});
  }
  if (auto whole = FirstWholeSpace(all, firstNew)) return whole;
  return FirstOverlap(c, std::move(all), firstNew);
}

Contradictions PeerContradictions(const Config& c, const WgPeer& peer, const HostNetworks& host) {
  return PeerCheck(c, peer, StoredPeer(c, peer.ID), host);
}

Contradictions StoredPeerContradictions(const Config& c, const WgPeer& peer, const HostNetworks& host) {
  return PeerCheck(c, peer, nullptr, host);
}

Contradictions ServerContradictions(const Config& stored, const Config& saved, const HostNetworks& host) {
  return ServerCheck(saved, &stored, host);
}

Contradictions StoredServerContradictions(const Config& c, const HostNetworks& host) {
  return ServerCheck(c, nullptr, host);
}

std::string ImportedServerContradiction(const Config& stored, const Config& saved) {
  // Without the host's networks, the client network is not checked here.
  std::string out;
  for (const auto& [field, why] : ServerCheck(saved, &stored, HostNetworks{})) {
    std::string_view text = why;
    while (text.ends_with('.')) text.remove_suffix(1);
    out += (out.empty() ? "the imported server clashes with the stored records: " : "; ") + std::string(text);
  }
  return out;
}

std::string ClientNetworkContradiction(std::string_view cidr, const HostNetworks& host) {
  auto net = ParseIPPrefix(cidr);
  if (!net) return {};
  for (const HostNetwork& o : host.own) {
    auto p = ParseIPPrefix(o.prefix);
    if (!p || !Overlap(NetworkPart(*net), NetworkPart(*p))) continue;
    return PrefixText(NetworkPart(*net)) + " overlaps the board's own network " + PrefixText(NetworkPart(*p)) +
           " (" + o.device + "): clients would take addresses the board already uses. Choose another network.";
  }
  return {};
}

}  // namespace net
