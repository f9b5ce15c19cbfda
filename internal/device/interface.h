// The server's WireGuard interface brought up and taken down with the `ip`
// and `wg` tools: create, address, MTU and link state, the administrator's
// PostUp and PreDown commands, the private key and listen port, DNS, and the
// client peers. The sequences only: the tunnel's owner (tunnel/owner.h) serialises
// them and decides when they run.
#pragma once
#include <atomic>
#include <string>

#include "config/config.h"
#include "internal/host/runner.h"
#include "lib/error/error.h"

namespace device {

// The server record with its listen port in use (the default when none is stored).
config::WgPeer WithPortInUse(config::WgPeer self);

// The address the interface is given: a stored address with a prefix length
// as it stands; a bare one (what setup stores) with the prefix length of the
// client network that holds it, so that the interface has one connected route
// for every peer; any other as it stands (a host address).
std::string InterfaceAddress(const std::string& address, const std::string& clientNetwork);
// The same for each address of the server's list ("10.6.0.1, fd00::1" gives
// "10.6.0.1/24, fd00::1/64"), each with the client network of its family.
std::string InterfaceAddress(const config::Config& cfg);
// The networks the interface reaches without a route of their own (those of
// InterfaceAddress, in canonical form, comma-separated); peers' networks
// inside them get none.
std::string ConnectedNetwork(const config::Config& cfg);

// The interface made when missing, then WgBringUp, whose PostUp runs only
// when this call made the interface.
lib::Result<void> WgStart(const config::Config& cfg, const std::atomic<bool>* cancel = nullptr);
// Address, MTU and link up, PostUp when created (a running interface already
// ran them), key and port (the default port when none is stored), DNS, then
// the peers in one batch (WgPeersAddAll: the enabled ones on the device, the
// routes outside the connected network of the disabled ones deleted). Each
// runs once. The other steps run whatever the earlier ones gave, their
// failures only in the log; a key and port that wg refuses end the bring-up
// there (no DNS, no peers), failing with "could not set the private key and
// listen port of <iface>: " and wg's reason, since a device without its key
// answers no one. The PostUp lines end within kHooksLimit in all, and none
// starts once cancel is set.
lib::Result<void> WgBringUp(const config::Config& cfg, bool created, const std::atomic<bool>* cancel = nullptr);
// PreDown run (its lines ending by hooksDeadline), interface deleted if it
// exists: what a start that made the interface and failed before DNS undoes.
void WgTakeDown(const config::Config& cfg, host::Deadline hooksDeadline);
// DNS restored, then WgTakeDown.
void WgStop(const config::Config& cfg, host::Deadline hooksDeadline);

// Creates the interface when missing, then address (as given) and MTU
// (results ignored).
void WgIfSetup(const std::string& iface, const std::string& address);

// Whether a link of that name exists: one "ip link show dev <iface>", which
// asks the kernel for that link alone.
bool WgInterfaceExists(const std::string& iface);
// Each fails with what the tool said.
lib::Result<void> WgInterfaceAdd(const std::string& iface);
lib::Result<void> WgInterfaceDelete(const std::string& iface);
// "ip address add", "replace" and "del" of each address of a comma-separated
// list ("ip -6 address" for an IPv6 one), logged; the first failure is the
// outcome.
lib::Result<void> WgSetAddress(const std::string& iface, const std::string& address);
lib::Result<void> WgReplaceAddress(const std::string& iface, const std::string& address);
lib::Result<void> WgDeleteAddress(const std::string& iface, const std::string& address);
// MTU of the default device less 80, and the link up; when that MTU cannot be
// read the link is brought up without setting one.
lib::Result<void> WgSetMTU(const std::string& iface);
// The private key (on wg's standard input, never in a file) and the listen
// port. Fails with wg's exit status and what it said ("exit status 1: Unable
// to modify interface: Address already in use"), anything it quotes of the
// key file left out; logged.
lib::Result<void> WgSelfAdd(const std::string& iface, const config::WgPeer& self);
// One `wg set` of the private key (key) and the listen port (port, when the
// record stores one); the error as WgSelfAdd gives it.
lib::Result<void> WgSelfSet(const std::string& iface, const config::WgPeer& self, bool key, bool port);

// The administrator's command lines, one per line, run one by one, all ending
// by deadline (see RunOSCommands).
void WgPostUp(const config::WgPeer& self, host::Deadline deadline, const std::atomic<bool>* cancel = nullptr);
void WgPreDown(const config::WgPeer& self, host::Deadline deadline);

}  // namespace device
