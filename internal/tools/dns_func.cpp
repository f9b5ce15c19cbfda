#include "internal/tools/dns_func.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/tools/command_text.h"
#include "internal/tools/runner.h"
#include "lib/text/text.h"

namespace tools {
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

bool IsIPv4OrMapped(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return true;
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMapped, kMapped + 12, buf);
}

std::string CopyAll(int from, int to, std::string_view src, std::string_view dst) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "read " + std::string(src) + ": " + ErrnoText(errno);
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return "write " + std::string(dst) + ": " + ErrnoText(w < 0 ? errno : EIO);
      off += w;
    }
  }
}

std::string SaveOnce() {
  std::lock_guard lock(Saved().mutex);
  // A second start while the change is in effect must not save the changed file.
  if (Saved().pending) return {};
  std::string err = SaveResolvConf();
  Saved().pending = err.empty();
  return err;
}

// The interface's servers withdrawn from resolvconf, then the saved file put back.
std::string RestoreIfSaved(const std::string& iface) {
  std::lock_guard lock(Saved().mutex);
  if (!Saved().pending) return {};
  // Without the saved copy the resolver file is left as it is (the error says why).
  if (::access(std::string(kResolvSave).c_str(), R_OK) != 0) return RestoreOriginalResolvConf();
  std::string dropErr = ExecuteCommand("resolvconf", {"-d", iface, "-f"});
  std::string err = RestoreOriginalResolvConf();
  if (err.empty()) Saved().pending = false;
  return err.empty() ? dropErr : err;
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

const std::string& DNSManagementTool() { return Tool(); }

std::expected<std::vector<std::string>, std::string> validateDNS(std::string_view dns) {
  std::vector<std::string> addresses;
  for (;;) {
    size_t comma = dns.find(',');
    std::string piece(lib::text::TrimSpace(dns.substr(0, comma)));
    if (!piece.empty()) {
      if (!IsIPv4OrMapped(piece)) return std::unexpected("invalid IPv4 address: " + piece);
      addresses.push_back(piece);
    }
    if (comma == std::string_view::npos) return addresses;
    dns.remove_prefix(comma + 1);
  }
}

std::string ConfigureDNS(const std::string& iface, const std::string& dns) {
  auto addresses = validateDNS(dns);
  if (!addresses) return addresses.error();
  if (Tool() == "resolvconf") {
    if (addresses->empty()) return {};
    if (std::string err = SaveOnce(); !err.empty()) return err;
    return ExecuteCommand("resolvconf", {"-a", iface, "-m", "0", "-x"}, ResolverLines(*addresses));
  }
  if (Tool() == "systemd-resolved") {
    std::vector<std::string> args{"dns", iface};
    args.insert(args.end(), addresses->begin(), addresses->end());
    return ExecuteCommand("resolvectl", args);
  }
  return std::string(kNoTool);
}

std::string RestoreDNS(const std::string& iface) {
  if (Tool() == "resolvconf") return RestoreIfSaved(iface);
  if (Tool() == "systemd-resolved") return ExecuteCommand("resolvectl", {"revert", iface});
  return std::string(kNoTool);
}

std::string ManageResolvConf(std::string_view action, std::string_view src, std::string_view dst) {
  std::string srcPath(src), dstPath(dst);
  int from = ::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return "error opening " + srcPath + ": open " + srcPath + ": " + ErrnoText(errno);
  int to = ::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (to < 0) {
    std::string err = "error creating " + dstPath + ": open " + dstPath + ": " + ErrnoText(errno);
    ::close(from);
    return err;
  }
  std::string err = CopyAll(from, to, srcPath, dstPath);
  ::close(from);
  ::close(to);
  if (!err.empty()) return "error during " + std::string(action) + ": " + err;
  return {};
}

std::string SaveResolvConf() { return ManageResolvConf("saving", kResolvConf, kResolvSave); }

std::string RestoreOriginalResolvConf() {
  return ManageResolvConf("restoring", kResolvSave, kResolvConf);
}

}  // namespace tools
