// Text forms of commands run as argument vectors: the line a log entry shows
// is the vector's words joined by single spaces, as the line format prints it.
#pragma once
#include <string>
#include <string_view>

#include "internal/tools/runner.h"

namespace tools {

std::string CommandText(const Argv& argv);

// Go-style text of a system error number: lower-case first letter
// ("no such file or directory").
std::string ErrnoText(int err);

// Writes text to standard output at once, bypassing stdio buffers (for the
// few undated lines the program prints there).
void PrintStdout(std::string_view text);

}  // namespace tools
