/*
 * Joins argument vectors into a line for display and writes text straight to the standard output
 * descriptor.
 */
#include "internal/host/command_text.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "lib/fs/file.h"

namespace host {

// Nothing is quoted: {"a b", "c"} gives "a b c", so word boundaries cannot be recovered.
std::string CommandText(const Argv& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += argv[i];
  }
  return line;
}

void PrintStdout(std::string_view text) { lib::fs::WriteAll(STDOUT_FILENO, text); }

}  // namespace host
