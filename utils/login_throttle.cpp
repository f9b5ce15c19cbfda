/*
 * Counts failed logins per source and works out when each may try again. The caller asks for the
 * wait before an attempt and reports the outcome afterwards; nothing here blocks. One mutex guards
 * the table.
 */
#include "utils/login_throttle.h"

#include <algorithm>

namespace utils {

LoginThrottle::Clock::duration LoginThrottle::Wait(const std::string& source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = sources_.find(source);
  if (it == sources_.end() || it->second.next <= now) return Clock::duration::zero();
  return it->second.next - now;
}

void LoginThrottle::Failed(const std::string& source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = sources_.find(source);
  if (it != sources_.end() && now - it->second.last > options_.forgetAfter) sources_.erase(it);
  // Only a source not yet listed needs room, so a repeated failure evicts nobody.
  if (!sources_.contains(source)) MakeRoom(now);
  Entry& e = sources_[source];
  ++e.failures;
  e.last = now;
  int over = e.failures - options_.freeFailures;
  if (over < 0) return;
  // With the defaults the fifth failure waits 1 second, the sixth 2, the eleventh 64 cut to 60.
  // Capping the shift at 20 keeps the product from overflowing.
  auto delay = options_.firstDelay * (int64_t{1} << std::min(over, 20));
  e.next = now + std::min<Clock::duration>(delay, options_.maxDelay);
}

void LoginThrottle::Succeeded(const std::string& source) {
  std::lock_guard lock(mutex_);
  sources_.erase(source);
}

void LoginThrottle::MakeRoom(Clock::time_point now) {
  std::erase_if(sources_, [&](const auto& kv) { return now - kv.second.last > options_.forgetAfter; });
  while (sources_.size() >= options_.maxSources) {
    auto oldest = std::min_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    });
    sources_.erase(oldest);
  }
}

LoginThrottle& LoginThrottleOfProcess() {
  static LoginThrottle throttle;
  return throttle;
}

}  // namespace utils
