#include "internal/host/public_address.h"

#include <system_error>
#include <thread>

#include "internal/host/probes.h"

namespace host {

PublicIPMemo::PublicIPMemo(Lookup lookup, Clock::duration wait, Clock::duration remember,
                           Clock::duration rememberFailure)
    : lookup_(std::move(lookup)),
      wait_(wait),
      remember_(remember),
      rememberFailure_(rememberFailure),
      state_(std::make_shared<State>()) {}

bool PublicIPMemo::FreshLocked(Clock::time_point now) const {
  if (state_->hasFailure) return now - state_->failedAt < rememberFailure_;
  return state_->hasAnswer && now - state_->answeredAt < remember_;
}

bool PublicIPMemo::StartLocked() {
  try {
    std::thread([state = state_, lookup = lookup_] {
      std::string result = lookup();
      std::lock_guard lock(state->mu);
      state->running = false;
      ++state->generation;
      state->hasFailure = result.empty();
      if (result.empty()) {
        state->failedAt = Clock::now();
      } else {
        state->answer = result;
        state->answeredAt = Clock::now();
        state->hasAnswer = true;
      }
      state->lastResult = std::move(result);
      state->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  state_->running = true;
  return true;
}

std::string PublicIPMemo::Get() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  Clock::time_point now = Clock::now();
  if (FreshLocked(now)) return s.hasFailure ? std::string() : s.answer;
  unsigned arrived = s.generation;
  if (!s.running && !StartLocked()) return {};
  bool finished = s.done.wait_until(lock, now + wait_, [&] { return s.generation != arrived; });
  return finished ? s.lastResult : std::string();
}

PublicIPMemo& PublicIPOfProcess() {
  static PublicIPMemo memo(GetPublicIP, kPublicIPWait, kPublicIPRemember, kPublicIPRememberFailure);
  return memo;
}

std::string GetPublicIPRemembered() { return PublicIPOfProcess().Get(); }

}  // namespace host
