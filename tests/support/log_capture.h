// The tests' one capture of the process log: while a LogCapture lives, every
// entry goes to it instead of standard error, kept without its date prefix.
#pragma once
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/log.h"

namespace testing_host {

class LogCapture {
 public:
  LogCapture() {
    lib::log::SetSink([s = state_](std::string_view entry) {
      std::lock_guard lock(s->mutex);
      size_t prefix = lib::log::Prefix().size();
      s->entries.emplace_back(entry.substr(std::min(prefix, entry.size())));
    });
  }
  ~LogCapture() { lib::log::SetSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The entries in the order they were written.
  std::vector<std::string> Entries() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
  }
  // All entries joined, for searching.
  std::string Text() const {
    std::string all;
    for (const std::string& e : Entries()) all += e;
    return all;
  }
  // Forgets what was captured so far.
  void Clear() {
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
  }

 private:
  // Shared with the sink, so that an entry written while the capture ends
  // never lands in freed memory.
  struct State {
    std::mutex mutex;
    std::vector<std::string> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testing_host
