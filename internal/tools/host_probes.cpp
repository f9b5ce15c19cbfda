#include "internal/tools/host_probes.h"

#include <vector>

#include "config/settings.h"
#include "internal/tools/runner.h"
#include "internal/tools/string_slice_utils.h"
#include "lib/log/log.h"

namespace tools {
namespace {

constexpr std::string_view kSysctlLine = "/usr/sbin/sysctl -b net.ipv4.ip_forward";

// The words of text cut at every single space (line feeds are not separators).
std::vector<std::string> CutAtSpaces(std::string_view text) {
  std::vector<std::string> words;
  for (;;) {
    size_t sp = text.find(' ');
    words.emplace_back(text.substr(0, sp));
    if (sp == std::string_view::npos) return words;
    text.remove_prefix(sp + 1);
  }
}

std::string RouteWord(size_t index) {
  RunResult r = RunArgvStdOut({"ip", "route", "get", "8.8.8.8"});
  std::vector<std::string> words = CutAtSpaces(r.output);
  return index < words.size() ? words[index] : std::string();
}

// Line feeds dropped, then every run of blanks made one space.
std::string SqueezeBlanks(std::string_view text) {
  std::string out;
  bool inRun = false;
  for (char c : text) {
    if (c == '\n') continue;
    bool blank = c == ' ' || c == '\t' || c == '\f' || c == '\r';
    if (blank && inRun) continue;
    out.push_back(blank ? ' ' : c);
    inRun = blank;
  }
  return out;
}

}  // namespace

std::string GetDefaultDevice() { return RouteWord(4); }

std::string GetDefaultIP() { return RouteWord(6); }

std::string GetDefaultMTU() {
  std::string device = GetDefaultDevice();
  if (device.empty()) return {};
  RunResult r = RunArgvStdOut({"ip", "addr", "show", device});
  return GetSliceField(CutAtSpaces(SqueezeBlanks(r.output)), "mtu");
}

bool IsIpForwardingEnabled() {
  RunResult r = RunOsStdOut(kSysctlLine);
  if (!r.ok()) {
    lib::log::Print(kSysctlLine);
    lib::log::Print(r.error);
    return false;
  }
  return r.output == "1";
}

std::string GetPublicIP() {
  return RunArgvStdOut({"curl", std::string(config::PublicIPURL)}, kLookupLimit).output;
}

}  // namespace tools
