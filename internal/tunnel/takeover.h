// A WireGuard tunnel the host already has under an interface name: a
// wg-quick file at /etc/wireguard/<name>.conf that the console did not
// write, or a running interface it did not make. Found and read as a
// wg-quick file for the setup page, and taken over when the administrator
// chooses it: the host's wg-quick@<name> unit stopped and disabled, the
// interface marked as the console's and run from the imported record.
#pragma once
#include "lib/error/error.h"
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wgconf/wg_quick.h"

namespace tunnel {

struct ExistingTunnel {
  std::string iface;
  std::string file;      // the wg-quick file the console did not write; empty when none
  bool running = false;  // an interface of that name runs
  // A digest of what a takeover imports as it reads now, so that a
  // confirmation can be matched to the page that showed it.
  std::string digest;
  // What a takeover imports (the file, else the running interface's state),
  // or why it cannot be taken over.
  lib::Result<wgconf::WgQuickFile> parsed = lib::Fail(std::string());
  // Why importing it into the stored record refuses it, empty when it does
  // not (set by the page that tries it, before offering the takeover).
  std::string refused;
};

// Whether text is a file the console wrote (its first comment line says so).
bool IsConsoleFile(std::string_view text);

// What the host has under iface that the console did not make; nothing when
// there is no such file and no such running interface, or when iface is the
// one the console marked as its own.
std::optional<ExistingTunnel> FindExistingTunnel(const std::string& iface);

// The first of wg1, wg2 ... that has neither a file nor a running interface.
std::string FreeInterfaceName();

// A running interface's state as a wg-quick text: `wg showconf` (key, port,
// peers) with its addresses from `ip`. What a hand-made interface's routes,
// firewall rules or DNS were cannot be read and is not part of it.
lib::Result<std::string> RunningAsWgQuick(const std::string& iface);

// A takeover's import into c, the record as stored, within its one update:
// the tunnel's server settings in place of c's and its peers appended, as
// ImportWgQuick does (refused, c unchanged, on a public key or address that a
// stored peer has, or on what the record checks of a save refuse against
// host); the server's Allowed IPs follow the client network when they were
// c's client network. When the tunnel is the one c already holds (the same
// server key: it was imported before), its peers stored with the same key
// and Allowed IPs are skipped (other Allowed IPs refuse), and a reading of the
// running interface keeps c's DNS, PostUp and PreDown, which it cannot show.
// A refusal of such a reading names the peer by its key. The IDs of the peers added.
lib::Result<std::vector<std::string>> ImportTakeover(config::Config& c, const wgconf::WgQuickFile& f,
                                                     const net::HostNetworks& host = {});

// The host's wg-quick@<iface> unit stopped and disabled when it is enabled or
// active (stopping it runs the file's PostDown and deletes the interface);
// each step logged, with how to undo it. Skipped, logged, without systemctl.
void StopWgQuickUnit(const std::string& iface);

// The takeover once the stored record holds the import: the unit stopped,
// the interface marked as the console's, the reference file written (the
// old file moved aside to a named copy) and the tunnel started from the
// record: a running interface is programmed in place (its PostUp lines
// already ran), a stopped one is brought up.
void TakeOver(const std::string& iface);

}  // namespace tunnel
