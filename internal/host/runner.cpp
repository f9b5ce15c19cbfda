#include "internal/host/runner.h"

#include <algorithm>
#include <utility>

#include "internal/host/command_text.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace host {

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

namespace {

// Runs argv; a time limit reached is logged with the command line.
RunResult Run(const Argv& argv, lib::process::Output output, Limit limit,
              std::string_view input = {}, size_t maxOutput = lib::process::kMaxCapture) {
  RunResult r = lib::process::Run(argv, output, {.timeout = limit, .input = input, .maxOutput = maxOutput});
  if (r.timedOut) lib::log::Print(CommandText(argv) + ": " + r.error);
  return r;
}

// A run whose output nobody reads, as success or its failure.
lib::Result<void> Outcome(RunResult r) {
  if (!r.ok()) return lib::Fail(std::move(r.error));
  return {};
}

}  // namespace

RunResult RunArgvStdOut(const Argv& argv, Limit limit) {
  return Run(argv, lib::process::Output::Stdout, limit);
}
RunResult RunArgvStdOut(const Argv& argv, Limit limit, size_t maxOutput) {
  return Run(argv, lib::process::Output::Stdout, limit, {}, maxOutput);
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

RunResult RunArgvStdOut(const Argv& argv, std::string_view input, Limit limit) {
  return Run(argv, lib::process::Output::Stdout, limit, input);
}
RunResult RunArgvCombined(const Argv& argv, std::string_view input, Limit limit) {
  return Run(argv, lib::process::Output::Combined, limit, input);
}

lib::Result<void> RunArgvString(const Argv& argv, Limit limit) {
  return Outcome(Run(argv, lib::process::Output::Discard, limit));
}

lib::Result<void> ExecuteCommand(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input, Limit limit) {
  Argv argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return Outcome(Run(argv, lib::process::Output::Inherit, limit, input));
}

void RunOSCommands(const std::vector<std::string>& lines, std::string_view what, Deadline deadline,
                   Limit perLine, const std::atomic<bool>* cancel) {
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    auto left = std::chrono::ceil<Limit>(deadline - std::chrono::steady_clock::now());
    std::string_view why = cancel != nullptr && cancel->load() ? "the console is stopping"
                           : left <= Limit::zero()            ? "out of time"
                                                              : "";
    if (!why.empty()) {
      lib::log::Printf("{}: not run, {}: {}", what, why, line);
      continue;
    }
    RunResult r = RunOsCombined(line, std::min(perLine, left));
    if (!r.ok()) lib::log::Print(r.error);
    lib::log::Print(r.output);
  }
}

}  // namespace host
