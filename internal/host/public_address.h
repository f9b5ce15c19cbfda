// The public address as the pages see it: the echo-service lookup with a
// bounded wait, a short memory of its last non-empty answer and a shorter one
// of a failure, so that a page never hangs on a dead or blackholed outside
// link, a board without internet does not make every view wait for the
// lookup, and a repeated view does not ask the outside service again. One lookup runs at a time; callers
// that arrive while it runs wait for that one instead of starting another.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace host {

class PublicIPMemo {
 public:
  using Clock = std::chrono::steady_clock;
  using Lookup = std::function<std::string()>;

  // lookup: the slow question (curl); wait: how long a caller waits for it;
  // remember: how long a non-empty answer is given out without asking again;
  // rememberFailure: how long an empty one is.
  PublicIPMemo(Lookup lookup, Clock::duration wait, Clock::duration remember,
               Clock::duration rememberFailure = Clock::duration::zero());

  // The remembered answer while it is fresh (an empty text while a failure
  // is); otherwise the answer of a lookup (started now, or the one already
  // running) if it comes within the wait, else an empty text. A lookup that
  // outlives the wait finishes on its own thread, and its answer is
  // remembered for the calls after it.
  std::string Get();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;
    bool running = false;
    unsigned generation = 0;  // counts finished lookups
    std::string answer;       // the last non-empty answer
    Clock::time_point answeredAt;
    bool hasAnswer = false;
    Clock::time_point failedAt;  // when the last lookup gave nothing
    bool hasFailure = false;
    std::string lastResult;   // what the last finished lookup gave, even empty
  };

  bool FreshLocked(Clock::time_point now) const;
  // Starts the lookup thread; mu held. False when no thread could be made.
  bool StartLocked();

  Lookup lookup_;
  Clock::duration wait_;
  Clock::duration remember_;
  Clock::duration rememberFailure_;
  std::shared_ptr<State> state_;  // shared with a lookup that outlives its caller
};

// How long a page waits for the public address, and how long an answer and a
// failure are kept.
inline constexpr std::chrono::seconds kPublicIPWait{3};
inline constexpr std::chrono::minutes kPublicIPRemember{5};
inline constexpr std::chrono::minutes kPublicIPRememberFailure{1};

// The process's memo around GetPublicIP.
PublicIPMemo& PublicIPOfProcess();

// GetPublicIP through the process's memo: what the pages show and store.
std::string GetPublicIPRemembered();

}  // namespace host
