#include "internal/firewall/forwarding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <optional>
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
  std::string name;    // the switch: empty for IPv4's forwarding, else "forwarding" or "accept_ra"
};

std::string BootId() {
  auto text = lib::fs::ReadRegularFile("/proc/sys/kernel/random/boot_id", 64);
  return text ? std::string(lib::text::TrimSpace(*text)) : std::string();
}

std::string SwitchPath(const std::string& root, const std::string& iface, std::string_view name) {
  return root + "/" + iface + "/" + std::string(name.empty() ? "forwarding" : name);
}

lib::Result<std::string> ReadSwitch(const std::string& root, const std::string& iface, std::string_view name = {}) {
  auto text = lib::fs::ReadRegularFile(SwitchPath(root, iface, name), 16);
  if (!text) return lib::Fail("read " + SwitchPath(root, iface, name) + ": " + text.error().reason);
  return std::string(lib::text::TrimSpace(*text));
}

// A switch is a file of /proc that takes one write in place.
lib::Result<void> WriteSwitch(const std::string& root, const std::string& iface, std::string_view value,
                              std::string_view name = {}) {
  std::string path = SwitchPath(root, iface, name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return lib::Fail(lib::fs::OpError("open", path, errno));
  std::string line = std::string(value) + "\n";
  bool ok = lib::fs::WriteAll(fd, line);
  int err = errno;
  ::close(fd);
  if (!ok) return lib::Fail(lib::fs::OpError("write", path, err));
  return {};
}

bool SwitchValue(std::string_view v) { return v == "0" || v == "1" || v == "2"; }

// One line of the mark: "<interface> <before>" (IPv4's forwarding) or
// "<interface> <switch> <before>"; nothing for a line of another shape.
std::optional<Recorded> MarkEntry(std::string_view line) {
  std::vector<std::string> words;
  for (std::string_view rest = line; !rest.empty();) {
    size_t sp = rest.find(' ');
    words.emplace_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  }
  if (words.size() < 2 || words.size() > 3 || !StrictInterfaceName(words[0]) || !SwitchValue(words.back())) {
    return std::nullopt;
  }
  if (words.size() == 2) return Recorded{words[0], words[1], ""};
  if (words[1] != "forwarding" && words[1] != "accept_ra") return std::nullopt;
  return Recorded{words[0], words[2], words[1]};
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
    if (line.starts_with("boot ")) {
      boot = line.substr(5);
    } else if (auto entry = MarkEntry(line)) {
      out.push_back(std::move(*entry));
    }
  }
  if (!boot.empty() && !now.empty() && boot != now) return {};
  return out;
}

lib::Result<void> WriteMark(const std::string& mark, const std::vector<Recorded>& entries) {
  std::string folder = lib::fs::Folder(mark);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return lib::Fail(lib::fs::OpError("mkdir", folder, errno));
  std::string text;
  for (const Recorded& r : entries) text += r.iface + " " + (r.name.empty() ? "" : r.name + " ") + r.before + "\n";
  if (std::string boot = BootId(); !boot.empty()) text += "boot " + boot + "\n";
  return lib::fs::ReplaceFile(mark, text, 0600);
}

bool IsRecorded(const std::vector<Recorded>& entries, const std::string& iface, std::string_view name = {}) {
  for (const Recorded& r : entries) {
    if (r.iface == iface && r.name == name) return true;
  }
  return false;
}

// value written to root/iface/name, recorded in the mark first with the
// value before (a switch already recorded keeps its first value): a crash in
// between leaves a record of a switch still as it was, which puts back nothing.
lib::Result<void> SetRecorded(std::vector<Recorded>& entries, const std::string& mark, const std::string& root,
                              const std::string& iface, std::string_view name, const std::string& before,
                              std::string_view value) {
  if (!IsRecorded(entries, iface, name)) {
    entries.push_back({iface, before, std::string(name)});
    if (auto ok = WriteMark(mark, entries); !ok) return lib::Fail(ok.error().Within("forwarding mark"));
  }
  return WriteSwitch(root, iface, value, name);
}

void RemoveMark(const std::string& mark) {
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
    lib::log::Print("firewall: could not remove the forwarding mark: " + lib::fs::OpError("remove", mark, errno));
  }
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
    if (auto ok = SetRecorded(entries, mark, root, iface, "", *now, "1"); !ok) {
      return lib::Fail(ok.error().Within("forwarding on " + iface));
    }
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
  RemoveMark(mark);
  return restored;
}

std::string Forwarding6MarkPath() { return ForwardingMarkPath() + "6"; }

std::vector<std::string> Interfaces6(const std::string& root, const std::string& tunnel) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    if (name == "all" || name == "default" || name == "lo" || name == tunnel) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

lib::Result<Forwarding6> TurnOnForwarding6(const std::vector<std::string>& uplinks, const std::string& root,
                                           const std::string& mark) {
  auto global = ReadSwitch(root, "all");
  if (!global) return lib::Fail(global.error().Within("IPv6 forwarding"));
  Forwarding6 done;
  if (*global != "0") return done;  // on already, by whoever turned it on
  std::vector<Recorded> entries = ReadMark(mark);
  std::vector<std::string> keep = uplinks;
  keep.push_back("default");  // an interface that comes up later
  for (const std::string& iface : keep) {
    if (!StrictInterfaceName(iface)) return lib::Fail("IPv6 forwarding: unusable interface name");
    auto ra = ReadSwitch(root, iface, "accept_ra");
    if (!ra || *ra != "1") continue;  // gone, or set by the administrator
    if (auto ok = SetRecorded(entries, mark, root, iface, "accept_ra", *ra, "2"); !ok) {
      return lib::Fail(ok.error().Within("IPv6 router advertisements on " + iface));
    }
    if (iface != "default") done.acceptRA.push_back(iface);
  }
  if (auto ok = SetRecorded(entries, mark, root, "all", "forwarding", *global, "1"); !ok) {
    return lib::Fail(ok.error().Within("IPv6 forwarding"));
  }
  done.forwarding = true;
  return done;
}

Forwarding6 PutBackForwarding6(const std::string& root, const std::string& mark) {
  std::vector<Recorded> entries = ReadMark(mark);
  Forwarding6 back;
  // Forwarding first: an interface that takes router advertisements with
  // accept_ra 1 takes them again only once it is no router.
  for (std::string_view name : {"forwarding", "accept_ra"}) {
    for (const Recorded& r : entries) {
      if (r.name != name) continue;
      auto now = ReadSwitch(root, r.iface, name);
      std::string_view left = name == "forwarding" ? "1" : "2";  // as the console left it
      if (!now || *now != left || *now == r.before) continue;
      if (auto ok = WriteSwitch(root, r.iface, r.before, name); !ok) {
        lib::log::Print("firewall: could not put IPv6 " + std::string(name) + " of " + r.iface + " back: " + ok.error().reason);
        continue;
      }
      if (name == "forwarding") back.forwarding = true;
      else if (r.iface != "default") back.acceptRA.push_back(r.iface);
    }
  }
  RemoveMark(mark);
  return back;
}

}  // namespace firewall
