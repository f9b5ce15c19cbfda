/*
 * Keeps the name of the owned interface in a small file that outlives the process. MarkOwned
 * writes the lines that MarkLines later takes apart for MarkedInterface, and writer, reader and
 * ClearMark share the path from TunnelMarkPath. An unreadable file, an unusable name or a
 * different boot all read as no mark.
 */
#include "internal/tunnel/mark.h"

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include "config/settings.h"
#include "internal/wgconf/wg_text.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace tunnel {
namespace {

constexpr size_t kMarkLimit = 256;

// The kernel's identifier of this boot; empty when it cannot be read.
std::string BootId() {
  auto text = lib::fs::ReadRegularFile("/proc/sys/kernel/random/boot_id", 64);
  // Trimmed like the mark's own boot line, so the two compare equal whatever newline the kernel
  // ends it with.
  return text ? std::string(lib::text::TrimSpace(*text)) : std::string();
}

// The line after "boot " in the mark's text, and the first line.
std::pair<std::string, std::string> MarkLines(std::string_view text) {
  size_t lf = text.find('\n');
  std::string first(lib::text::TrimSpace(text.substr(0, lf)));
  std::string boot;
  // Without a newline lf is npos: the name above took the whole text, and lf + 1 would wrap to 0
  // and read the first line again.
  if (lf != std::string_view::npos) {
    std::string_view rest = lib::text::TrimSpace(text.substr(lf + 1));
    if (rest.starts_with("boot ")) boot = std::string(lib::text::TrimSpace(rest.substr(5)));
  }
  return {first, boot};
}

}  // namespace

std::string TunnelMarkPathFor(std::string_view mode, const std::string& configFile) {
  if (mode == "prod") return std::string(kRunTunnelMark);
  return lib::fs::Folder(configFile) + "/tarnvel.tunnel";
}

std::string TunnelMarkPath() { return TunnelMarkPathFor(config::Mode, config::ConfigFile); }

std::optional<std::string> MarkedInterface() {
  auto text = lib::fs::ReadRegularFile(TunnelMarkPath(), kMarkLimit);
  if (!text) return std::nullopt;
  auto [iface, boot] = MarkLines(*text);
  if (!wgconf::UsableInterfaceName(iface)) return std::nullopt;
  // Written in an earlier boot: whatever has that name now is not ours.
  std::string now = BootId();
  // The boots are compared only when both are known; otherwise the mark stands on its name alone.
  if (!boot.empty() && !now.empty() && boot != now) return std::nullopt;
  return iface;
}

lib::Result<void> MarkOwned(const std::string& iface) {
  if (!wgconf::UsableInterfaceName(iface)) return lib::Fail("mark " + TunnelMarkPath() + ": unusable interface name");
  std::string path = TunnelMarkPath();
  std::string folder = lib::fs::Folder(path);
  // Creates the last folder only, so its parent must exist; EEXIST is normal once a mark has been
  // written.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return lib::Fail(lib::fs::OpError("mkdir", folder, errno));
  std::string text = iface + "\n";
  if (std::string boot = BootId(); !boot.empty()) text += "boot " + boot + "\n";
  if (auto saved = lib::fs::ReplaceFile(path, text, 0600); !saved) return lib::Fail(saved.error());
  return {};
}

void ClearMark() {
  std::string path = TunnelMarkPath();
  // ENOENT means there is no mark already, so clearing twice is silent.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    lib::log::Print("Could not remove the tunnel's mark: " + lib::fs::OpError("remove", path, errno));
  }
}

}  // namespace tunnel
