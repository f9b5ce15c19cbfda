/*
 * Fetches log text by running journalctl under a limit and, when that fails, logs the command line
 * followed by its error.
 */
#include "internal/host/journal.h"

#include <string_view>

#include "internal/host/runner.h"
#include "lib/log/log.h"

namespace host {
namespace {

constexpr std::string_view kJournalLine = "journalctl -re -n 1024 -u tarnvel ";

}  // namespace

std::string WgLog() {
  RunResult r = RunOsStdOut(kJournalLine, kJournalLimit);
  if (r.ok()) return r.output;
  lib::log::Print(kJournalLine);
  lib::log::Print(r.error);
  return {};
}

}  // namespace host
