#include "internal/tools/runner.h"

#include "internal/tools/command_text.h"
#include "lib/log/log.h"

namespace tools {
namespace {

// Length of the white-space character starting s (0 if none).
size_t SpaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// Length of the white-space character ending s (0 if none).
size_t SpaceAtEnd(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAtStart(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

Argv SplitCommandLine(std::string_view line) {
  line = TrimSpace(line);
  Argv words;
  for (;;) {
    size_t sp = line.find(' ');
    words.emplace_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return words;
}

namespace {

// Runs argv; a time limit reached is logged with the command line.
RunResult Run(const Argv& argv, lib::process::Output output, Limit limit,
              std::string_view input = {}) {
  RunResult r = lib::process::Run(argv, output, {.timeout = limit, .input = input});
  if (r.timedOut) lib::log::Print(CommandText(argv) + ": " + r.error);
  return r;
}

}  // namespace

RunResult RunArgvStdOut(const Argv& argv, Limit limit) {
  return Run(argv, lib::process::Output::Stdout, limit);
}
RunResult RunOsStdOut(std::string_view line, Limit limit) {
  return RunArgvStdOut(SplitCommandLine(line), limit);
}

RunResult RunArgvCombined(const Argv& argv, Limit limit) {
  return Run(argv, lib::process::Output::Combined, limit);
}
RunResult RunOsCombined(std::string_view line, Limit limit) {
  return RunArgvCombined(SplitCommandLine(line), limit);
}

std::string RunArgvString(const Argv& argv, Limit limit) {
  return Run(argv, lib::process::Output::Discard, limit).error;
}
std::string RunOsString(std::string_view line, Limit limit) {
  return RunArgvString(SplitCommandLine(line), limit);
}

std::string ExecuteCommand(const std::string& program, const std::vector<std::string>& args,
                           std::string_view input, Limit limit) {
  // The program becomes word 0; args are not split, so an argument may contain spaces.
  Argv argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, lib::process::Output::Inherit, limit, input).error;
}

void RunOSCommands(const std::vector<std::string>& lines, Limit limit) {
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    RunResult r = RunOsCombined(line, limit);
    if (!r.ok()) lib::log::Print(r.error);
    lib::log::Print(r.output);
  }
}

}  // namespace tools
