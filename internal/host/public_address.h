// The public address as the pages see it, in both families: the echo-service
// lookups (IPv4 and IPv6 side by side) with a bounded wait, a short memory of
// their last answer and a shorter one of a failure, so that a page never
// hangs on a dead or blackholed outside link, a board without internet does
// not make every view wait for the lookup, and a repeated view does not ask
// the outside service again. One lookup runs at a time; callers that arrive
// while it runs wait for that one instead of starting another. Also the
// board's own stable IPv6 addresses, which an AAAA record should name where
// the lookup sees a temporary one.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/host/probes.h"

namespace host {

// T is an answer with empty() for a failed lookup.
template <class T>
class LookupMemo {
 public:
  using Clock = std::chrono::steady_clock;
  using Lookup = std::function<T()>;

  // lookup: the slow question (curl); wait: how long a caller waits for it;
  // remember: how long a non-empty answer is given out without asking again;
  // rememberFailure: how long an empty one is.
  LookupMemo(Lookup lookup, Clock::duration wait, Clock::duration remember,
             Clock::duration rememberFailure = Clock::duration::zero())
      : lookup_(std::move(lookup)),
        wait_(wait),
        remember_(remember),
        rememberFailure_(rememberFailure),
        state_(std::make_shared<State>()) {}

  // The remembered answer while it is fresh (an empty one while a failure
  // is); otherwise the answer of a lookup (started now, or the one already
  // running) if it comes within the wait, else an empty one. A lookup that
  // outlives the wait finishes on its own thread, and its answer is
  // remembered for the calls after it.
  T Get() {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    Clock::time_point now = Clock::now();
    if (FreshLocked(now)) return s.hasFailure ? T{} : s.answer;
    unsigned arrived = s.generation;
    if (!s.running && !StartLocked()) return {};
    bool finished = s.done.wait_until(lock, now + wait_, [&] { return s.generation != arrived; });
    return finished ? s.lastResult : T{};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;
    bool running = false;
    unsigned generation = 0;  // counts finished lookups
    T answer{};               // the last non-empty answer
    Clock::time_point answeredAt;
    bool hasAnswer = false;
    Clock::time_point failedAt;  // when the last lookup gave nothing
    bool hasFailure = false;
    T lastResult{};           // what the last finished lookup gave, even empty
  };

  bool FreshLocked(Clock::time_point now) const {
    if (state_->hasFailure) return now - state_->failedAt < rememberFailure_;
    return state_->hasAnswer && now - state_->answeredAt < remember_;
  }

  // Starts the lookup thread; mu held. False when no thread could be made.
  bool StartLocked() {
    try {
      std::thread([state = state_, lookup = lookup_] {
        T result = lookup();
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

  Lookup lookup_;
  Clock::duration wait_;
  Clock::duration remember_;
  Clock::duration rememberFailure_;
  std::shared_ptr<State> state_;  // shared with a lookup that outlives its caller
};

using PublicIPMemo = LookupMemo<std::string>;

// How long a page waits for the public address, and how long an answer and a
// failure are kept.
inline constexpr std::chrono::seconds kPublicIPWait{3};
inline constexpr std::chrono::minutes kPublicIPRemember{5};
inline constexpr std::chrono::minutes kPublicIPRememberFailure{1};

// The process's memo around GetPublicAddresses.
LookupMemo<PublicAddresses>& PublicAddressesOfProcess();

// GetPublicAddresses through the process's memo.
PublicAddresses GetPublicAddressesRemembered();

// The one address the pages show and the setup form offers: the IPv4 one
// when the lookup sees it, since the IPv6 one it sees is as a rule a
// temporary address of the board; else the board's own stable IPv6 address
// in that network, else the IPv6 one seen.
std::string GetPublicIPRemembered();

// The stable global IPv6 addresses of device in /proc/net/if_inet6's text:
// not temporary (privacy), deprecated or tentative, in the kernel's order.
std::vector<std::string> StableIPv6Addresses(std::string_view procText, std::string_view device);
// The same read from the kernel now; none when it cannot be read.
std::vector<std::string> StableIPv6Addresses(std::string_view device);

// The preferred one address for a, with the board's stable IPv6 addresses
// stable (pure: GetPublicIPRemembered's choice).
std::string PreferredPublicAddress(const PublicAddresses& a, const std::vector<std::string>& stable);

// What the pages say of an IPv6 address the lookup saw: that it is a
// temporary address, which address an AAAA record should name instead
// (stable, when one is known), and that the router needs a pinhole rather
// than a port forward. Empty when no IPv6 address was seen.
std::string IPv6PublicNote(const std::string& seen6, const std::vector<std::string>& stable, const std::string& port);

}  // namespace host
