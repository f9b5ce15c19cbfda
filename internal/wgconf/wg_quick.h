// Import of a wg-quick configuration file (a working wg0.conf): the text
// parsed into a server record and its peers, every value checked, and the
// result put into a configuration record, all before anything is saved. A
// server of both families keeps an address of each, and its peers their host
// route in each client network.
// Every refusal names the line it is about. Pure: saving the result and
// handing it to the tunnel is internal/tunnel/apply_import.h.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/net/record_checks.h"
#include "lib/error/error.h"

namespace wgconf {

// The largest file taken: 8 MiB. A [Peer] section takes some 150 to 400
// bytes, so this holds 20,000 peers or more, about as many as the largest
// configuration file (config::kMaxConfigBytes) can keep.
inline constexpr size_t kMaxWgQuickBytes = size_t{8} << 20;

// One [Peer] section as parsed, with the line of its header.
struct ImportedPeer {
  config::WgPeer peer;  // no private key: the device keeps its own
  int line = 0;
};

// What a wg-quick file holds, as the console will store it.
struct WgQuickFile {
  // Only the keys, address, port, DNS, PostUp and PreDown are set; PreDown
  // holds the file's PreDown and then its PostDown lines, each value cut at ;.
  config::WgPeer server;
  std::string network;    // the client network the [Interface] address lies in
  std::string network6;   // the IPv6 client network beside an IPv4 one; empty for none
  int interfaceLine = 0;
  std::vector<ImportedPeer> peers;
  // What was read but is not kept, said so: "line 7: mtu is not kept ...",
  // a command that needs a shell, a DNS search domain, an extra address.
  std::vector<std::string> notes;
  // Read from the running interface iface (`wg showconf`), not from a file:
  // it shows no DNS, PostUp or PreDown, and a refusal names a peer by its key.
  bool fromDevice = false;
  std::string iface;
};

// The file parsed and its values checked; "line N: why" when it cannot be
// taken (no [Interface], an unknown section or key, a key given twice in a
// section, a malformed key, address, port or endpoint, a public key used
// twice, a peer address outside the client network or given twice).
lib::Result<WgQuickFile> ParseWgQuick(std::string_view text);

// Where a refusal points at a peer of f: "line N", or, read from a running
// interface (text the administrator never saw), "the peer KEY of IFACE".
std::string PeerPlace(const WgQuickFile& f, const ImportedPeer& p);

// PostUp or PreDown lines with wg-quick's %i replaced by the interface name.
std::string WithInterface(std::string lines, const std::string& iface);

// The parsed file put into c: the server's keys, address, port, DNS, PostUp
// and PreDown replaced (wg-quick's %i in them becomes c's WgInterface), the client networks set, each peer appended under a
// new ID (a numbered name when the file gave none). Refused, c unchanged,
// when a peer's public key or address is already used by a stored peer or
// the server, when the peers' networks contradict each other, the stored
// ones or the host's way out, or a new client network overlaps one of the
// host's own networks (the record checks of a save); a refusal names the
// peer or the [Interface] as PeerPlace does. The IDs of the peers added, in
// file order.
lib::Result<std::vector<std::string>> ImportWgQuick(config::Config& c, const WgQuickFile& f,
                                                    const net::HostNetworks& host = {});

}  // namespace wgconf
