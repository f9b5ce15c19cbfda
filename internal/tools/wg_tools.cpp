/*
 * Brings a WireGuard device up and down by running the ip and wg tools. The Wg functions that
 * return a string return error text, empty on success. WgStart makes the device when it is absent
 * and tells WgBringUp whether it did, so the PostUp hooks run for a fresh device and not for one
 * already there. WgStop restores DNS, runs the PreDown hooks and deletes the device. Setting the
 * private key goes through a file at one fixed path, so SelfKeyMutex lets one caller at a time use
 * it.
 */
#include "internal/tools/wg_tools.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/tools/command_text.h"
#include "internal/tools/dns_func.h"
#include "internal/tools/host_probes.h"
#include "internal/tools/key_file.h"
#include "internal/tools/runner.h"
#include "internal/tools/wg_peer_batch.h"
#include "lib/log/log.h"

namespace tools {
namespace {

// Guards the one fixed key file of the server.
std::mutex& SelfKeyMutex() {
  static std::mutex m;
  return m;
}

// Logs the line, runs it; output discarded.
std::string RunLoggedString(const Argv& argv, Limit limit = kToolLimit) {
  lib::log::Print(CommandText(argv));
  return RunArgvString(argv, limit);
}

// Logs the line, runs it, logs a non-empty output.
std::string RunLoggedStdOut(const Argv& argv) {
  lib::log::Print(CommandText(argv));
  RunResult r = RunArgvStdOut(argv);
  if (!r.output.empty()) lib::log::Print(r.output);
  return r.error;
}

// Empty pieces are kept: "a\nb\n" gives "a", "b" and "", and an empty text gives one empty string
// rather than none.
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
  std::string text = GetDefaultMTU();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, mtu);
  // The whole text has to be the number: a trailing space or line feed leaves ptr short of end,
  // and the result is false.
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

// Works on its own copy, so the caller's peer keeps the port it was configured with.
config::WgPeer WithPortInUse(config::WgPeer self) {
  self.ListenPort = config::PortInUse(self);
  return self;
}

void WgStart(const config::Config& cfg, const std::atomic<bool>* cancel) {
  bool created = !WgInterfaceExists(cfg.WgInterface) && WgInterfaceAdd(cfg.WgInterface).empty();
  WgBringUp(cfg, created, cancel);
}

void WgBringUp(const config::Config& cfg, bool created, const std::atomic<bool>* cancel) {
  WgSetAddress(cfg.WgInterface, cfg.WgSelf.Address);
  WgSetMTU(cfg.WgInterface);
  // By now the device has its address and the link has been set up, but the key, port and peers
  // are still to come.
  if (created) WgPostUp(cfg.WgSelf, std::chrono::steady_clock::now() + kHooksLimit, cancel);
  WgSelfAdd(cfg.WgInterface, WithPortInUse(cfg.WgSelf));
  if (!cfg.WgSelf.DNS.empty()) ConfigureDNS(cfg.WgInterface, cfg.WgSelf.DNS);
  WgPeersAddAll(cfg.WgInterface, cfg.WgPeers);
}

void WgStop(const config::Config& cfg, Deadline hooksDeadline) {
  RestoreDNS(cfg.WgInterface);
  // The hooks run while the device still exists; deleting it first would leave them nothing to
  // work on.
  WgPreDown(cfg.WgSelf, hooksDeadline);
  WgInterfaceDelete(cfg.WgInterface);
}

void WgIfSetup(const std::string& iface, const config::WgPeer& self) {
  if (!WgInterfaceExists(iface)) WgInterfaceAdd(iface);
  WgSetAddress(iface, self.Address);
  WgSetMTU(iface);
}

bool WgInterfaceExists(const std::string& iface) {
  // ip fails for a device it does not know, so an empty error means the device is there.
  return RunLoggedString({"ip", "link", "show", "dev", iface}).empty();
}

std::string WgInterfaceAdd(const std::string& iface) {
  return RunLoggedString({"ip", "link", "add", "dev", iface, "type", "wireguard"}, kDeviceAddLimit);
}

std::string WgInterfaceDelete(const std::string& iface) {
  // An absent device counts as deleted, so a second call succeeds as well.
  if (!WgInterfaceExists(iface)) return {};
  return RunLoggedString({"ip", "link", "delete", "dev", iface});
}

std::string WgSetAddress(const std::string& iface, const std::string& address) {
  // ip refuses to add an address the device already has; WgReplaceAddress accepts that case.
  return RunLoggedStdOut({"ip", "address", "add", "dev", iface, address});
}

std::string WgReplaceAddress(const std::string& iface, const std::string& address) {
  return RunLoggedStdOut({"ip", "address", "replace", "dev", iface, address});
}

std::string WgDeleteAddress(const std::string& iface, const std::string& address) {
  return RunLoggedStdOut({"ip", "address", "del", "dev", iface, address});
}

// Also brings the link up, in the same command. A default MTU of 1500 gives the device 1420; when
// the default cannot be read, the link comes up with its MTU left alone.
std::string WgSetMTU(const std::string& iface) {
  long mtu = 0;
  if (!DefaultMTU(mtu)) return RunLoggedStdOut({"ip", "link", "set", "up", "dev", iface});
  return RunLoggedStdOut({"ip", "link", "set", "mtu", std::to_string(mtu - 80), "up", "dev", iface});
}

std::string WgSelfAdd(const std::string& iface, const config::WgPeer& self) {
  if (!WgInterfaceExists(iface)) WgInterfaceAdd(iface);
  return WgSelfSet(iface, self, true, true);
}

std::string WgSelfSet(const std::string& iface, const config::WgPeer& self, bool withKey, bool withPort) {
  // Held from before the key file is written until it is removed, so that no other call here can
  // overwrite or delete it while wg reads it.
  std::lock_guard lock(SelfKeyMutex());
  std::optional<KeyFile> key;
  Argv argv{"wg", "set", iface};
  if (withKey) {
    // The command line carries the file's path, never the key itself.
    key.emplace(KeyFile::AtPath(std::string(kSelfKeyPath), self.PrivateKey));
    argv.insert(argv.end(), {"private-key", key->path()});
  }
  if (withPort && !self.ListenPort.empty()) argv.insert(argv.end(), {"listen-port", self.ListenPort});
  std::string err = RunArgvString(argv);
  if (!err.empty()) lib::log::Print(err);
  // Removed only once wg has finished, whether it succeeded or not.
  std::string removeErr = key ? key->Remove() : std::string();
  if (!removeErr.empty()) lib::log::Print(removeErr);
  // The error of wg comes first; a failed removal is returned only when the command itself worked.
  return err.empty() ? removeErr : err;
}

void WgPostUp(const config::WgPeer& self, Deadline deadline, const std::atomic<bool>* cancel) {
  RunOSCommands(Lines(self.PostUp), "PostUp", deadline, kHookLimit, cancel);
}

void WgPreDown(const config::WgPeer& self, Deadline deadline) {
  RunOSCommands(Lines(self.PreDown), "PreDown", deadline);
}

}  // namespace tools
