/*
 * Reads this process's resident memory and start time from text files under /proc. The parsers
 * work on text alone and share Field and Number, so that a missing field and a malformed one both
 * end as an error; the reading functions add the file access, name the file in a parse error and
 * convert pages and ticks into bytes and seconds.
 */
#include "lib/procfs/self.h"

#include <unistd.h>

#include <charconv>
#include <string>

#include "lib/fs/file.h"

namespace lib::procfs {

namespace {

// The whitespace-separated field at index (from 0) of text; empty when short.
std::string_view Field(std::string_view text, size_t index) {
  size_t at = 0;
  for (size_t i = 0;; ++i) {
    at = text.find_first_not_of(" \n", at);
    if (at == std::string_view::npos) return {};
    size_t end = text.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = text.size();
    if (i == index) return text.substr(at, end - at);
    at = end;
  }
}

lib::Result<int64_t> Number(std::string_view text, std::string_view what) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops quietly at the first character that is no digit, so the end pointer is
  // checked too: "12x" is refused. A minus sign does parse, hence the test for negative numbers.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || n < 0) {
    return lib::Fail("no " + std::string(what) + " in the text");
  }
  return n;
}

}  // namespace

lib::Result<int64_t> ResidentPages(std::string_view statm) { return Number(Field(statm, 1), "resident pages"); }

lib::Result<int64_t> StartTicks(std::string_view stat) {
  // The name ends at the last ")": fields from the state on (the third) follow.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return lib::Fail("no start time in the text");
  // The text after the bracket begins with field 3 at index 0, so field 22 is at index 19.
  return Number(Field(stat.substr(close + 1), 22 - 3), "start time");
}

lib::Result<int64_t> BootTime(std::string_view procStat) {
  for (size_t at = 0; at < procStat.size();) {
    size_t end = procStat.find('\n', at);
    if (end == std::string_view::npos) end = procStat.size();
    std::string_view line = procStat.substr(at, end - at);
    if (line.starts_with("btime ")) return Number(Field(line, 1), "boot time");
    at = end + 1;
  }
  return lib::Fail("no boot time in the text");
}

lib::Result<int64_t> ResidentBytes() {
  auto text = lib::fs::ReadFileText("/proc/self/statm");
  if (!text) return lib::Fail(text.error());
  auto pages = ResidentPages(*text);
  if (!pages) return lib::Fail(pages.error().Within("/proc/self/statm"));
  return *pages * ::sysconf(_SC_PAGESIZE);
}

namespace {

lib::Result<int64_t> ReadStartTime() {
  auto stat = lib::fs::ReadFileText("/proc/self/stat");
  if (!stat) return lib::Fail(stat.error());
  auto ticks = StartTicks(*stat);
  if (!ticks) return lib::Fail(ticks.error().Within("/proc/self/stat"));
  auto all = lib::fs::ReadFileText("/proc/stat");
  if (!all) return lib::Fail(all.error());
  auto boot = BootTime(*all);
  if (!boot) return lib::Fail(boot.error().Within("/proc/stat"));
  // The division drops the part of a second: at 100 ticks a second, 12345 ticks add 123.
  return *boot + *ticks / ::sysconf(_SC_CLK_TCK);
}

}  // namespace

lib::Result<int64_t> StartTimeSeconds() {
  // A failed first read is kept as well: later calls give the same error and do not try again.
  static const lib::Result<int64_t> start = ReadStartTime();
  return start;
}

}  // namespace lib::procfs
