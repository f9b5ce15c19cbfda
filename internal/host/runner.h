// The one place where the console starts host programs. A command line is one
// text, trimmed and cut at every single space into program and arguments (no
// shell; quotes, pipes and the like are ordinary characters). The Argv forms
// take a ready argument vector, so a value typed into a form stays one argument.
// Every command has a time limit: past it the command's process group is
// killed, the command fails and the failure is logged.
#pragma once
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "lib/process/process.h"

namespace host {

using Argv = std::vector<std::string>;
// .output, .error (empty on success): a failed run keeps its output and exit
// code, which callers show or act on, so this stays a record, not a lib::Result.
using RunResult = lib::process::Result;
using Limit = std::chrono::milliseconds;

inline constexpr Limit kToolLimit{5000};      // ip, wg, sysctl
// resolvconf and resolvectl: openresolv is a shell script that holds a lock
// and runs its subscribers (a local DNS cache may restart); killed half-way
// it leaves the lock behind and the resolver file unswitched.
inline constexpr Limit kResolverLimit{20000};
inline constexpr Limit kJournalLimit{10000};  // journalctl
inline constexpr Limit kLookupLimit{3000};    // the public-address lookup
inline constexpr Limit kHookLimit{30000};     // each PostUp and PreDown line
// Creating the first WireGuard device loads the kernel module (and runs its
// self-tests), which takes seconds on a slow board: cut short, the device
// appears after the start has moved on without it.
inline constexpr Limit kDeviceAddLimit{30000};
inline constexpr size_t kLookupCapture = 256;  // bytes of the lookup's answer read

// The words of a command line: trimmed of white space at both ends, then cut at
// each single space (two spaces in a row give an empty word).
Argv SplitCommandLine(std::string_view line);

// Runs line, cut at single spaces as SplitCommandLine cuts it (no shell):
// standard output captured, standard error dropped.
RunResult RunOsStdOut(std::string_view line, Limit limit = kToolLimit);
RunResult RunArgvStdOut(const Argv& argv, Limit limit = kToolLimit);
// Output past maxOutput bytes ends the command, as a failure.
RunResult RunArgvStdOut(const Argv& argv, Limit limit, size_t maxOutput);

// Standard output and error captured into one text.
RunResult RunOsCombined(std::string_view line, Limit limit = kToolLimit);
RunResult RunArgvCombined(const Argv& argv, Limit limit = kToolLimit);

// As above, with input (when not empty) on the child's standard input.
RunResult RunArgvStdOut(const Argv& argv, std::string_view input, Limit limit = kToolLimit);
RunResult RunArgvCombined(const Argv& argv, std::string_view input, Limit limit = kToolLimit);

// Output discarded; fails with why the command did not succeed ("exit status 1").
lib::Result<void> RunArgvString(const Argv& argv, Limit limit = kToolLimit);

// program and arguments passed unchanged, input (when not empty) on its
// standard input; output goes to our own standard output and error. Fails
// with why the command did not succeed.
lib::Result<void> ExecuteCommand(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input = {}, Limit limit = kToolLimit);

// All the administrator's lines of one start (PostUp) or one stop (PreDown)
// together: a few slow lines cannot hold a start or stop for long.
inline constexpr Limit kHooksLimit{40000};
using Deadline = std::chrono::steady_clock::time_point;

// Runs each line in turn with RunOsCombined: empty lines are skipped, an error
// is logged, then the captured text is logged (even when empty). Each line has
// at most perLine and all end by deadline: a line gets what is left of it; a
// line past it, or any once cancel is set, is not run, and the log names it
// ("<what>: not run, <why>: <line>").
void RunOSCommands(const std::vector<std::string>& lines, std::string_view what, Deadline deadline,
                   Limit perLine = kHookLimit, const std::atomic<bool>* cancel = nullptr);

}  // namespace host
