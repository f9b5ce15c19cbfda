#include "internal/device/interface.h"

#include <charconv>
#include <vector>

#include "internal/device/peer_batch.h"
#include "internal/host/command_text.h"
#include "internal/host/probes.h"
#include "internal/host/resolver.h"
#include "internal/host/runner.h"
#include "internal/net/address_pool.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace device {
namespace {

lib::Result<void> Outcome(const std::string& err) {
  if (err.empty()) return {};
  return lib::Fail(err);
}

// Logs the line, runs it; output discarded.
lib::Result<void> RunLoggedString(const host::Argv& argv, host::Limit limit = host::kToolLimit) {
  lib::log::Print(host::CommandText(argv));
  return host::RunArgvString(argv, limit);
}

// Logs the line, runs it, logs a non-empty output.
lib::Result<void> RunLoggedStdOut(const host::Argv& argv) {
  lib::log::Print(host::CommandText(argv));
  host::RunResult r = host::RunArgvStdOut(argv);
  if (!r.output.empty()) lib::log::Print(r.output);
  return Outcome(r.error);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string::npos ? lf : lf - start));
    if (lf == std::string::npos) return lines;
    start = lf + 1;
  }
}

// The default device's MTU read as a decimal integer, or false.
bool DefaultMTU(long& mtu) {
  std::string text = host::GetDefaultMTU();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, mtu);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// A resolver switch that failed, in the words of a live change, when the
// configuration names DNS servers (with none, a stop has nothing to put back).
void LogDNSFailure(const config::Config& cfg, const std::string& what, const lib::Result<void>& done) {
  if (done || cfg.WgSelf.DNS.empty()) return;
  lib::log::Print("Could not apply to " + cfg.WgInterface + ": " + what + ": " + done.error().reason);
}

// What wg said, with what it quotes between ` and ' left out: the part of a
// key file it refuses, which is (nearly) the secret key.
std::string WithoutQuotes(std::string_view said) {
  std::string out;
  for (size_t at = 0; at < said.size();) {
    size_t open = said.find('`', at);
    size_t close = open == std::string_view::npos ? open : said.find('\'', open + 1);
    if (close == std::string_view::npos) {
      out += said.substr(at);
      break;
    }
    out += std::string(said.substr(at, open - at)) + "(given)";
    at = close + 1;
  }
  return out;
}

}  // namespace

config::WgPeer WithPortInUse(config::WgPeer self) {
  self.ListenPort = config::PortInUse(self);
  return self;
}

std::string InterfaceAddress(const std::string& address, const std::string& clientNetwork) {
  if (address.find('/') != std::string::npos) return address;
  auto own = net::ParseIPPrefix(address);
  auto network = net::ParseIPPrefix(clientNetwork);
  if (!own || !network || !net::Covers(*network, *own)) return address;
  return address + "/" + std::to_string(network->bits);
}

std::string InterfaceAddress(const config::Config& cfg) {
  std::string out;
  for (std::string_view item : lib::text::ListItems(cfg.WgSelf.Address)) {
    std::string one(item), given = InterfaceAddress(one, cfg.NetworkCIDR);
    if (given == one && !cfg.NetworkCIDR6.empty()) given = InterfaceAddress(one, cfg.NetworkCIDR6);
    out += (out.empty() ? "" : ", ") + given;
  }
  return out;
}

std::string ConnectedNetwork(const config::Config& cfg) {
  std::string out, addresses = InterfaceAddress(cfg);
  for (std::string_view item : lib::text::ListItems(addresses)) {
    if (std::string network = net::NetworkOf(item); !network.empty()) out += (out.empty() ? "" : ", ") + network;
  }
  return out;
}

lib::Result<void> WgStart(const config::Config& cfg, const std::atomic<bool>* cancel) {
  bool created = !WgInterfaceExists(cfg.WgInterface) && WgInterfaceAdd(cfg.WgInterface).has_value();
  return WgBringUp(cfg, created, cancel);
}

lib::Result<void> WgBringUp(const config::Config& cfg, bool created, const std::atomic<bool>* cancel) {
  (void)WgSetAddress(cfg.WgInterface, InterfaceAddress(cfg));
  (void)WgSetMTU(cfg.WgInterface);
  if (created) WgPostUp(cfg.WgSelf, std::chrono::steady_clock::now() + host::kHooksLimit, cancel);
  // Without its key (or its port) the device answers no one: nothing more is
  // put on it, and the caller takes down what it made.
  if (auto self = WgSelfSet(cfg.WgInterface, WithPortInUse(cfg.WgSelf), true, true); !self) {
    return lib::Fail(self.error().Within("could not set the private key and listen port of " + cfg.WgInterface));
  }
  if (!cfg.WgSelf.DNS.empty()) {
    LogDNSFailure(cfg, "DNS " + cfg.WgSelf.DNS, host::ConfigureDNS(cfg.WgInterface, cfg.WgSelf.DNS));
  }
  (void)WgPeersAddAll(cfg.WgInterface, cfg.WgPeers, ConnectedNetwork(cfg));
  return {};
}

void WgTakeDown(const config::Config& cfg, host::Deadline hooksDeadline) {
  WgPreDown(cfg.WgSelf, hooksDeadline);
  (void)WgInterfaceDelete(cfg.WgInterface);
}

void WgStop(const config::Config& cfg, host::Deadline hooksDeadline) {
  LogDNSFailure(cfg, "DNS restored", host::RestoreDNS(cfg.WgInterface));
  WgTakeDown(cfg, hooksDeadline);
}

void WgIfSetup(const std::string& iface, const std::string& address) {
  if (!WgInterfaceExists(iface)) (void)WgInterfaceAdd(iface);
  (void)WgSetAddress(iface, address);
  (void)WgSetMTU(iface);
}

bool WgInterfaceExists(const std::string& iface) {
  return RunLoggedString({"ip", "link", "show", "dev", iface}).has_value();
}

lib::Result<void> WgInterfaceAdd(const std::string& iface) {
  return RunLoggedString({"ip", "link", "add", "dev", iface, "type", "wireguard"}, host::kDeviceAddLimit);
}

lib::Result<void> WgInterfaceDelete(const std::string& iface) {
  if (!WgInterfaceExists(iface)) return {};
  return RunLoggedString({"ip", "link", "delete", "dev", iface});
}

namespace {

// One "ip address <verb>" per address of the list ("ip -6 address" for an
// IPv6 one), each item one argument; the first failure is the outcome, the
// other items are still run.
lib::Result<void> EachAddress(const std::string& iface, const std::string& list, const char* verb) {
  lib::Result<void> outcome;
  for (std::string_view item : lib::text::ListItems(list)) {
    host::Argv argv{"ip", "address", verb, "dev", iface, std::string(item)};
    if (item.find(':') != std::string_view::npos) argv.insert(argv.begin() + 1, "-6");
    auto done = RunLoggedStdOut(argv);
    if (!done && outcome) outcome = done;
  }
  return outcome;
}

}  // namespace

lib::Result<void> WgSetAddress(const std::string& iface, const std::string& address) {
  return EachAddress(iface, address, "add");
}

lib::Result<void> WgReplaceAddress(const std::string& iface, const std::string& address) {
  return EachAddress(iface, address, "replace");
}

lib::Result<void> WgDeleteAddress(const std::string& iface, const std::string& address) {
  return EachAddress(iface, address, "del");
}

lib::Result<void> WgSetMTU(const std::string& iface) {
  long mtu = 0;
  if (!DefaultMTU(mtu)) return RunLoggedStdOut({"ip", "link", "set", "up", "dev", iface});
  return RunLoggedStdOut({"ip", "link", "set", "mtu", std::to_string(mtu - 80), "up", "dev", iface});
}

lib::Result<void> WgSelfAdd(const std::string& iface, const config::WgPeer& self) {
  if (!WgInterfaceExists(iface)) (void)WgInterfaceAdd(iface);
  return WgSelfSet(iface, self, true, true);
}

lib::Result<void> WgSelfSet(const std::string& iface, const config::WgPeer& self, bool withKey, bool withPort) {
  // The key goes on wg's standard input, so it never touches the disk.
  host::Argv argv{"wg", "set", iface};
  if (withKey) argv.insert(argv.end(), {"private-key", "/dev/stdin"});
  if (withPort && !self.ListenPort.empty()) argv.insert(argv.end(), {"listen-port", self.ListenPort});
  // One line, as `wg genkey` writes it; an empty key is an empty input, which
  // wg reads as no key.
  std::string input = withKey && !self.PrivateKey.empty() ? self.PrivateKey + "\n" : std::string();
  host::RunResult r = host::RunArgvCombined(argv, input);
  if (r.ok()) return {};
  std::string said = WithoutQuotes(lib::text::TrimSpace(r.output));
  std::string err = said.empty() ? r.error : r.error + ": " + said;
  lib::log::Print(err);
  return lib::Fail(err);
}

void WgPostUp(const config::WgPeer& self, host::Deadline deadline, const std::atomic<bool>* cancel) {
  host::RunOSCommands(Lines(self.PostUp), "PostUp", deadline, host::kHookLimit, cancel);
}

void WgPreDown(const config::WgPeer& self, host::Deadline deadline) {
  host::RunOSCommands(Lines(self.PreDown), "PreDown", deadline);
}

}  // namespace device
