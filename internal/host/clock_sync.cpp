/*
 * Keeps one tool answer in a static record shared under a mutex. A caller claims the asking with a
 * flag, runs the tool with the lock released, and stores the result under the lock again.
 */
#include "internal/host/clock_sync.h"

#include <chrono>
#include <mutex>

#include "internal/host/runner.h"
#include "lib/text/text.h"

namespace host {

namespace {

constexpr auto kKeptFor = std::chrono::minutes(1);
constexpr Limit kAskLimit{2000};

std::optional<bool> Ask() {
  RunResult r = RunArgvStdOut({"timedatectl", "show", "--property=NTPSynchronized", "--value"}, kAskLimit, 64);
  if (!r.ok()) return std::nullopt;
  std::string_view answer = lib::text::TrimSpace(r.output);
  if (answer == "yes") return true;
  if (answer == "no") return false;
  return std::nullopt;
}

struct Kept {
  std::mutex mutex;
  std::optional<bool> answer;
  std::chrono::steady_clock::time_point at;
  bool known = false;
  bool asking = false;
};

}  // namespace

std::optional<bool> ClockSynchronised() {
  static Kept kept;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(kept.mutex);
    if (kept.asking || (kept.known && now - kept.at < kKeptFor)) return kept.answer;
    kept.asking = true;
  }
  // Runs unlocked, so callers arriving meanwhile return the kept answer at once; before a first
  // answer that is none.
  std::optional<bool> answer = Ask();
  std::lock_guard lock(kept.mutex);
  kept.answer = answer;
  // Read afresh, so the minute starts when the tool has finished. A none is kept as long as a yes
  // or no.
  kept.at = std::chrono::steady_clock::now();
  kept.known = true;
  kept.asking = false;
  return answer;
}

}  // namespace host
