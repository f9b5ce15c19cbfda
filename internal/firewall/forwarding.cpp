#include "internal/firewall/forwarding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <utility>

#include "config/settings.h"
#include "internal/firewall/ruleset.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace firewall {
namespace {

constexpr size_t kMarkLimit = 4096;

struct Recorded {
  std::string iface;
  std::string before;  // "0" as a rule: the console records only what it turns on
};

std::string BootId() {
  auto text = lib::fs::ReadRegularFile("/proc/sys/kernel/random/boot_id", 64);
  return text ? std::string(lib::text::TrimSpace(*text)) : std::string();
}

std::string SwitchPath(const std::string& root, const std::string& iface) {
  return root + "/" + iface + "/forwarding";
}

lib::Result<std::string> ReadSwitch(const std::string& root, const std::string& iface) {
  auto text = lib::fs::ReadRegularFile(SwitchPath(root, iface), 16);
  if (!text) return lib::Fail("read " + SwitchPath(root, iface) + ": " + text.error().reason);
  return std::string(lib::text::TrimSpace(*text));
}

// A switch is a file of /proc that takes one write in place.
lib::Result<void> WriteSwitch(const std::string& root, const std::string& iface, std::string_view value) {
  std::string path = SwitchPath(root, iface);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return lib::Fail(lib::fs::OpError("open", path, errno));
  std::string line = std::string(value) + "\n";
  bool ok = lib::fs::WriteAll(fd, line);
  int err = errno;
  ::close(fd);
  if (!ok) return lib::Fail(lib::fs::OpError("write", path, err));
  return {};
}

// The mark's entries; none for a mark of an earlier boot or of another
// shape (a line that is not "<interface> <0 or 1>" is skipped).
std::vector<Recorded> ReadMark(const std::string& mark) {
  auto text = lib::fs::ReadRegularFile(mark, kMarkLimit);
  if (!text) return {};
  std::vector<Recorded> out;
  std::string_view rest = *text;
  std::string boot, now = BootId();
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = lib::text::TrimSpace(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string key(line.substr(0, sp)), value(line.substr(sp + 1));
    if (key == "boot") {
      boot = value;
    } else if (StrictInterfaceName(key) && (value == "0" || value == "1")) {
      out.push_back({key, value});
    }
  }
  if (!boot.empty() && !now.empty() && boot != now) return {};
  return out;
}

lib::Result<void> WriteMark(const std::string& mark, const std::vector<Recorded>& entries) {
  std::string folder = lib::fs::Folder(mark);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return lib::Fail(lib::fs::OpError("mkdir", folder, errno));
  std::string text;
  for (const Recorded& r : entries) text += r.iface + " " + r.before + "\n";
  if (std::string boot = BootId(); !boot.empty()) text += "boot " + boot + "\n";
  return lib::fs::ReplaceFile(mark, text, 0600);
}

bool IsRecorded(const std::vector<Recorded>& entries, const std::string& iface) {
  for (const Recorded& r : entries) {
    if (r.iface == iface) return true;
  }
  return false;
}

}  // namespace

std::string ForwardingMarkPathFor(std::string_view mode, const std::string& configFile) {
  if (mode == "prod") return std::string(kRunForwardingMark);
  return lib::fs::Folder(configFile) + "/tarnvel.forwarding";
}

std::string ForwardingMarkPath() { return ForwardingMarkPathFor(config::Mode, config::ConfigFile); }

lib::Result<std::vector<std::string>> TurnOnForwarding(const std::vector<std::string>& ifaces,
                                                       const std::string& root, const std::string& mark) {
  std::vector<Recorded> entries = ReadMark(mark);
  std::vector<std::string> changed;
  for (const std::string& iface : ifaces) {
    if (!StrictInterfaceName(iface)) return lib::Fail("forwarding: unusable interface name");
    auto now = ReadSwitch(root, iface);
    if (!now) return lib::Fail(now.error().Within("forwarding on " + iface));
    if (*now != "0") continue;
    if (!IsRecorded(entries, iface)) {
      entries.push_back({iface, *now});
      // Recorded before it changes: a crash in between leaves a record of a
      // switch still off, which puts back nothing.
      if (auto ok = WriteMark(mark, entries); !ok) return lib::Fail(ok.error().Within("forwarding mark"));
    }
    if (auto ok = WriteSwitch(root, iface, "1"); !ok) return lib::Fail(ok.error().Within("forwarding on " + iface));
    changed.push_back(iface);
  }
  return changed;
}

std::vector<std::string> PutBackForwarding(const std::string& root, const std::string& mark) {
  std::vector<std::string> restored;
  // The global switch turned on since (Docker does at its start) turned every
  // interface's on, and whoever did it counts on them: they stay.
  auto global = ReadSwitch(root, "all");
  std::vector<Recorded> entries = global && *global == "1" ? std::vector<Recorded>{} : ReadMark(mark);
  if (global && *global == "1" && !ReadMark(mark).empty()) {
    lib::log::Print("firewall: forwarding left on: the global switch is on now");
  }
  for (const Recorded& r : entries) {
    auto now = ReadSwitch(root, r.iface);
    if (!now || *now == r.before || *now != "1") continue;  // gone, or changed by someone else since
    if (auto ok = WriteSwitch(root, r.iface, r.before); !ok) {
      lib::log::Print("firewall: could not put forwarding on " + r.iface + " back: " + ok.error().reason);
      continue;
    }
    restored.push_back(r.iface);
  }
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
    lib::log::Print("firewall: could not remove the forwarding mark: " + lib::fs::OpError("remove", mark, errno));
  }
  return restored;
}

}  // namespace firewall
