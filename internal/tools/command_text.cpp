#include "internal/tools/command_text.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tools {

std::string CommandText(const Argv& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += argv[i];
  }
  return line;
}

void PrintStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tools
