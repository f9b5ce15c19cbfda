// This process's own figures as the kernel keeps them under /proc: its
// resident memory and the time it started.
#pragma once
#include <cstdint>
#include <string_view>

#include "lib/error/error.h"

namespace lib::procfs {

// Bytes of memory resident now: the second field of /proc/self/statm, in pages.
lib::Result<int64_t> ResidentBytes();

// When the process started, in Unix seconds: the boot time of /proc/stat
// ("btime") plus the start of /proc/self/stat (field 22, clock ticks after
// boot). Read once; the same answer afterwards.
lib::Result<int64_t> StartTimeSeconds();

// The parts of those files, for tests: the statm text's resident pages, the
// stat text's start in ticks (the process name in parentheses may hold
// spaces and parentheses of its own), the btime line of /proc/stat.
lib::Result<int64_t> ResidentPages(std::string_view statm);
lib::Result<int64_t> StartTicks(std::string_view stat);
lib::Result<int64_t> BootTime(std::string_view procStat);

}  // namespace lib::procfs
