#include "internal/host/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/host/command_text.h"
#include "internal/host/runner.h"
#include "lib/fs/file.h"
#include "lib/text/text.h"

namespace host {
namespace {

constexpr std::string_view kNoTool = "no suitable DNS management tool found";

std::string& Tool() {
  static std::string tool;
  return tool;
}

// Whether the resolver file saved by this process still waits to be put back.
struct SaveState {
  std::mutex mutex;
  bool pending = false;
};
SaveState& Saved() {
  static SaveState state;
  return state;
}

// An executable regular file of that name in a PATH folder.
bool OnPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  for (;;) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string file = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    path.remove_prefix(colon + 1);
  }
}

// An address a resolver tool takes as a server: IPv4 in dotted decimal
// without leading zeros, or IPv6 without a zone (the forms' rule as well).
bool IsServerAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The marker names the interface whose servers were handed to resolvconf. It
// is written once the saved copy is on disk and removed once that copy is back,
// so a run that ends without its stop (a crash, a power cut) leaves it behind.
lib::Result<void> WriteMarker(const std::string& iface) {
  return lib::fs::ReplaceFile(std::string(kDnsMarker), iface + "\n", 0600);
}
std::string MarkedInterface() {
  auto text = lib::fs::ReadFile(std::string(kDnsMarker));
  if (!text) return {};
  return std::string(lib::text::TrimSpace(text->substr(0, 64)));
}
bool MarkerPresent() { return ::access(std::string(kDnsMarker).c_str(), F_OK) == 0; }
void RemoveMarker() {
  if (::unlink(std::string(kDnsMarker).c_str()) != 0) return;
  int dir = ::open(lib::fs::Folder(std::string(kDnsMarker)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

lib::Result<void> SaveOnce(const std::string& iface) {
  std::lock_guard lock(Saved().mutex);
  // A second start while the change is in effect must not save the changed
  // file, nor may a start after a crash that left the change in place.
  if (Saved().pending || MarkerPresent()) {
    Saved().pending = true;
    return {};
  }
  if (auto saved = SaveResolvConf(); !saved) return saved;
  if (auto marked = WriteMarker(iface); !marked) return lib::Fail(marked.error().Within("error during saving"));
  Saved().pending = true;
  return {};
}

// The interface's servers withdrawn from resolvconf, then the saved file put back.
lib::Result<void> RestoreIfSaved(const std::string& iface) {
  std::lock_guard lock(Saved().mutex);
  if (!Saved().pending && !MarkerPresent()) return {};
  // Without the saved copy the resolver file is left as it is (the error says why).
  if (::access(std::string(kResolvSave).c_str(), R_OK) != 0) return RestoreOriginalResolvConf();
  auto dropped = ExecuteCommand("resolvconf", {"-d", iface, "-f"}, {}, kResolverLimit);
  auto restored = RestoreOriginalResolvConf();
  if (!restored) return restored;
  RemoveMarker();
  Saved().pending = false;
  return dropped;
}

// The servers as resolvconf reads them: one "nameserver" line each.
std::string ResolverLines(const std::vector<std::string>& addresses) {
  std::string lines;
  for (const std::string& a : addresses) lines += "nameserver " + a + "\n";
  return lines;
}

}  // namespace

void InitDNSTool() {
  if (OnPath("resolvectl")) {
    Tool() = "systemd-resolved";
  } else if (OnPath("resolvconf")) {
    Tool() = "resolvconf";
  } else {
    Tool().clear();
  }
  PrintStdout("Using DNS management tool: " + Tool() + "\n");
}

lib::Result<void> RecoverInterruptedDNS(const std::string& running) {
  if (Tool() != "resolvconf" || !MarkerPresent()) return {};
  std::string iface = MarkedInterface();
  if (iface.empty()) iface = "wg0";
  if (!running.empty() && iface == running) return {};  // restored at that tunnel's stop
  return RestoreIfSaved(iface);
}

const std::string& DNSManagementTool() { return Tool(); }

lib::Result<std::vector<std::string>> validateDNS(std::string_view dns) {
  std::vector<std::string> addresses;
  for (std::string_view piece : lib::text::ListItems(dns)) {
    if (!IsServerAddress(std::string(piece))) return lib::Fail("invalid IPv4 address: " + std::string(piece));
    addresses.emplace_back(piece);
  }
  return addresses;
}

lib::Result<void> ConfigureDNS(const std::string& iface, const std::string& dns) {
  auto addresses = validateDNS(dns);
  if (!addresses) return lib::Fail(addresses.error());
  if (Tool() == "resolvconf") {
    if (addresses->empty()) return {};
    if (auto saved = SaveOnce(iface); !saved) return saved;
    return ExecuteCommand("resolvconf", {"-a", iface, "-m", "0", "-x"}, ResolverLines(*addresses),
                          kResolverLimit);
  }
  if (Tool() == "systemd-resolved") {
    std::vector<std::string> args{"dns", iface};
    args.insert(args.end(), addresses->begin(), addresses->end());
    return ExecuteCommand("resolvectl", args, {}, kResolverLimit);
  }
  return lib::Fail(std::string(kNoTool));
}

lib::Result<void> RestoreDNS(const std::string& iface) {
  if (Tool() == "resolvconf") return RestoreIfSaved(iface);
  if (Tool() == "systemd-resolved") return ExecuteCommand("resolvectl", {"revert", iface}, {}, kResolverLimit);
  return lib::Fail(std::string(kNoTool));
}

lib::Result<void> ManageResolvConf(std::string_view action, std::string_view src, std::string_view dst) {
  std::string srcPath(src), dstPath(dst);
  std::string during = "error during " + std::string(action);
  auto data = lib::fs::ReadFileText(srcPath);
  if (!data) {
    const std::string& why = data.error().reason;
    if (why.starts_with("open ")) return lib::Fail("error opening " + srcPath + ": " + why);
    return lib::Fail(data.error().Within(during));
  }
  // A link (a resolver file kept elsewhere) is followed, and stays a link.
  std::string target = dstPath;
  if (char* real = ::realpath(dstPath.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto written = lib::fs::ReplaceFile(target, *data, mode);
  if (written) return {};
  const std::string& err = written.error().reason;
  if (err.starts_with("open ")) {
    return lib::Fail("error creating " + dstPath + ": open " + dstPath + err.substr(5 + target.size()));
  }
  return lib::Fail(written.error().Within(during));
}

lib::Result<void> SaveResolvConf() { return ManageResolvConf("saving", kResolvConf, kResolvSave); }

lib::Result<void> RestoreOriginalResolvConf() {
  return ManageResolvConf("restoring", kResolvSave, kResolvConf);
}

}  // namespace host
