// The one place where the console starts host programs. A command line is one
// text, trimmed and cut at every single space into program and arguments (no
// shell; quotes, pipes and the like are ordinary characters). The Argv forms
// take a ready argument vector, so a value typed into a form stays one argument.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "lib/process/process.h"

namespace tools {

using Argv = std::vector<std::string>;
using RunResult = lib::process::Result;  // .output, .error (empty on success)

// The words of a command line: trimmed of white space at both ends, then cut at
// each single space (two spaces in a row give an empty word).
Argv SplitCommandLine(std::string_view line);

// Standard output captured; standard error dropped.
RunResult RunOsStdOut(std::string_view line);
RunResult RunArgvStdOut(const Argv& argv);

// Standard output and error captured into one text.
RunResult RunOsCombined(std::string_view line);
RunResult RunArgvCombined(const Argv& argv);

// Output discarded; the error text, empty on success.
std::string RunOsString(std::string_view line);
std::string RunArgvString(const Argv& argv);

// program and arguments passed unchanged; output goes to our own standard
// output and error. The error text, empty on success.
std::string ExecuteCommand(const std::string& program, const std::vector<std::string>& args);

// Runs each line in turn with RunOsCombined: empty lines are skipped, an error
// is logged, then the captured text is logged (even when empty). Never stops.
void RunOSCommands(const std::vector<std::string>& lines);

}  // namespace tools
