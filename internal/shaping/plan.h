// The speed limits' queues on paper: a limit as typed read into kbit/s, the
// peers' limits and the networks that tell their packets apart, the handles
// each limited peer is given (an HTB class and its u32 filters), and the tc
// argument lists that make, change and remove them. Pure: nothing here runs
// a command, so every layout is tested from fixed inputs (queues.h runs them).
//
// The layout, the same on the tunnel (board to peer, told by destination) and
// on its ifb device (peer to board, told by source; the tunnel's ingress is
// redirected there): an HTB root with an unlimited default class, one class
// per limited peer with fq_codel under it, and per family two u32 tables
// linked from the root: one hashed on the address's last byte for single
// addresses, one for the networks of site-to-site peers. A packet meets a
// short list of networks and one hash bucket, never a list of every peer.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/net/address_pool.h"
#include "lib/error/error.h"

namespace shaping {

using Argv = std::vector<std::string>;

// The highest limit taken, in Mbit/s.
inline constexpr uint32_t kMaxRateMbit = 100000;

// A limit as the peer form and the file hold it ("5", "2.5", "0.125": Mbit/s,
// at most three decimals, above 0 and at most kMaxRateMbit), in kbit/s.
lib::Result<uint32_t> ParseRate(std::string_view mbit);
// Why a typed limit cannot be used; empty when it can (an empty text is no limit).
std::string CheckRate(std::string_view mbit);
// "5 Mbit/s", "2.5 Mbit/s", "500 kbit/s".
std::string RateText(uint32_t kbit);

// What one peer's limits ask of the queues. A direction without a limit is 0.
struct PeerLimit {
  std::string id;
  std::string name;
  uint32_t downKbit = 0, upKbit = 0;
  std::vector<net::IPPrefix> networks;  // its Allowed IPs, host bits cleared
};
// Whether the queues hold the same for both: limits and networks (the name aside).
bool SameQueues(const PeerLimit& a, const PeerLimit& b);
// The peer's limits; none when it has neither (a stored limit that does not
// read counts as none: the form refuses such a value where it is typed).
std::optional<PeerLimit> LimitOf(const config::WgPeer& p);

// One u32 filter of a peer: the same handle on both devices.
struct Filter {
  uint32_t table = 0, bucket = 0, node = 0;
  net::IPPrefix network;

  friend bool operator==(const Filter&, const Filter&) = default;
};

// A limited peer as placed in the queues: its class (minor number of the
// HTB handle) and its filters.
struct Placed {
  PeerLimit limit;
  uint32_t minor = 0;
  std::vector<Filter> filters;
  std::vector<net::IPPrefix> unplaced;  // networks no filter could take (a full table)
};

// Which class and filter handles are taken; the one record of what the
// queues hold for each peer.
class Layout {
 public:
  // The peer given the lowest free class and free filter nodes; none when
  // every class is taken.
  std::optional<Placed> Place(const PeerLimit& limit);
  // The peer's class and nodes given back.
  void Forget(const std::string& id);
  const Placed* Find(const std::string& id) const;
  const std::map<std::string, Placed>& Peers() const { return peers_; }
  bool Empty() const { return peers_.empty(); }

 private:
  std::map<std::string, Placed> peers_;
  std::map<uint32_t, std::string> minors_;                      // class -> peer
  uint32_t lowestFree_ = 2;                                      // no class below it is free
  std::map<std::pair<uint32_t, uint32_t>, std::vector<bool>> nodes_;  // (table, bucket) -> taken
  uint32_t TakeNode(uint32_t table, uint32_t bucket);
};

// The tunnel and its ifb device, whose names both come from the tunnel's.
struct Devices {
  std::string tunnel, ifb;
};
// The ifb device of a tunnel: "ifb-" and the tunnel's name, cut to 15 characters.
std::string IfbName(const std::string& tunnel);
// The text the console gives its ifb device as its alias, the mark that it made it.
std::string IfbAlias(const std::string& tunnel);

// The class handle of a minor number, "7476:2"; the root's is "7476:".
std::string ClassHandle(uint32_t minor);
inline constexpr uint32_t kDefaultMinor = 0xffff;
inline constexpr char kRootHandle[] = "7476:";

// tc's arguments (without "tc") for each step; each step is one command.
// The root, its default class and the filter tables on one device; match is
// "dst" on the tunnel and "src" on the ifb device.
std::vector<Argv> RootSteps(const std::string& dev, std::string_view match);
// The tunnel's ingress redirected to the ifb device.
std::vector<Argv> IngressSteps(const Devices& d);
// fq_codel under a class of dev.
Argv LeafStep(const std::string& dev, uint32_t minor);
// A placed peer's classes and filters, on the devices its limits need; with
// leaves, fq_codel under each class.
std::vector<Argv> PeerSteps(const Devices& d, const Placed& p, bool leaves);
// Its filters and classes removed again (a class goes with its fq_codel).
std::vector<Argv> PeerRemovalSteps(const Devices& d, const Placed& p);
// The tunnel's root queue, then its ingress queue, deleted (the ifb device is deleted
// with `ip`, which takes its queues with it).
std::vector<Argv> TunnelRemovalSteps(const std::string& tunnel);

// One line of `tc -batch`: the words joined at single spaces. Every word is
// a number, a handle, a canonical address or an interface name, none of
// which holds a space, a quote or a backslash.
std::string BatchLine(const Argv& step);

}  // namespace shaping
