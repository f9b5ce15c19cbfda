// A running process's figures as /proc/<pid>/status gives them, for the
// benchmarks that measure the console's memory from outside.
#pragma once
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// A line of /proc/<pid>/status ("VmHWM", "VmRSS", "Threads") as a number (KiB
// for the sizes); 0 when unreadable.
inline long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

}  // namespace bench
