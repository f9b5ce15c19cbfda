// Text forms of commands run as argument vectors: the line a log entry shows
// is the vector's words joined by single spaces, as the line format prints it.
#pragma once
#include <string>
#include <string_view>

#include "internal/host/runner.h"
#include "lib/fs/file.h"

namespace host {

std::string CommandText(const Argv& argv);

// Go-style text of a system error number ("no such file or directory").
using lib::fs::ErrnoText;

// Writes text to standard output at once, bypassing stdio buffers (for the
// few undated lines the program prints there).
void PrintStdout(std::string_view text);

}  // namespace host
