#include "internal/tools/runner.h"

#include "lib/log/log.h"
#include "lib/text/text.h"

namespace tools {

Argv SplitCommandLine(std::string_view line) {
  line = lib::text::TrimSpace(line);
  Argv words;
  for (;;) {
    size_t sp = line.find(' ');
    words.emplace_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return words;
}

RunResult RunArgvStdOut(const Argv& argv) {
  return lib::process::Run(argv, lib::process::Output::Stdout);
}
RunResult RunOsStdOut(std::string_view line) { return RunArgvStdOut(SplitCommandLine(line)); }

RunResult RunArgvCombined(const Argv& argv) {
  return lib::process::Run(argv, lib::process::Output::Combined);
}
RunResult RunOsCombined(std::string_view line) {
  return RunArgvCombined(SplitCommandLine(line));
}

std::string RunArgvString(const Argv& argv) {
  return lib::process::Run(argv, lib::process::Output::Discard).error;
}
std::string RunOsString(std::string_view line) { return RunArgvString(SplitCommandLine(line)); }

std::string ExecuteCommand(const std::string& program, const std::vector<std::string>& args) {
  Argv argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return lib::process::Run(argv, lib::process::Output::Inherit).error;
}

void RunOSCommands(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    RunResult r = RunOsCombined(line);
    if (!r.ok()) lib::log::Print(r.error);
    lib::log::Print(r.output);
  }
}

}  // namespace tools
