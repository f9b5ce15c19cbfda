// Child processes started with posix_spawn: no shell, the program looked up on
// the process's own PATH (a name with a slash used as it is), standard input
// from /dev/null or from a given text, no other descriptor inherited, always
// waited for. Each child leads a process group of its own, so that a time
// limit or an output cap can kill it together with whatever it started.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace lib::process {

enum class Output {
  Discard,   // standard output and error go to /dev/null
  Stdout,    // standard output captured, standard error discarded
  Combined,  // both captured into one text, in the order written
  Inherit,   // both go to this process's own standard output and error
};

// The record of one run. Not a lib::Result: a failed run still gives its
// output and exit code, which callers show or act on (a tool's own message, an
// exit status that means "not there").
struct Result {
  std::string output;  // captured bytes, as they are
  // Empty on success; "exit status N", "signal: ...", a time limit or output
  // cap that ended the child, or why it could not start.
  std::string error;
  bool timedOut = false;  // killed at its time limit
  // The child's exit code when it ended by exiting (0 on success); -1 when it
  // could not start, was killed, or was ended by a limit.
  int exitCode = -1;
  bool ok() const { return error.empty(); }
};

// Default cap on captured output.
inline constexpr size_t kMaxCapture = 4u << 20;

struct Options {
  // Past this the child's process group is killed and reaped; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Written to the child's standard input, which then ends; empty: /dev/null.
  std::string_view input{};
  // Output beyond this many bytes ends the child (its process group killed).
  size_t maxOutput = kMaxCapture;
};

Result Run(const std::vector<std::string>& argv, Output output, const Options& options = {});

}  // namespace lib::process
