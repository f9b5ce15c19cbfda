// Child processes started with posix_spawn: no shell, the program looked up on
// the process's own PATH (a name with a slash used as it is), standard input
// from /dev/null, no other descriptor inherited, and always waited for.
#pragma once
#include <string>
#include <vector>

namespace lib::process {

enum class Output {
  Discard,   // standard output and error go to /dev/null
  Stdout,    // standard output captured, standard error discarded
  Combined,  // both captured into one text, in the order written
  Inherit,   // both go to this process's own standard output and error
};

struct Result {
  std::string output;  // captured bytes, as they are
  std::string error;   // empty on success; "exit status N", "signal: ...", or why it could not start
  bool ok() const { return error.empty(); }
};

// Captured output beyond this many bytes is read and dropped.
inline constexpr size_t kMaxCapture = 8u << 20;

Result Run(const std::vector<std::string>& argv, Output output);

}  // namespace lib::process
