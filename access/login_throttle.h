// Throttling of guesses per source (the login's password, the setup code): a
// few failures are free, after that each further attempt from the same
// source must wait a delay that doubles with every failure, up to a cap.
// Other sources are unaffected. A source is an IPv4 address, or the /64 of
// an IPv6 address, since one host holds many addresses of its /64. An
// attempt is reserved, and counted as failed, before it is checked, so
// parallel requests cannot all slip through one check of the wait: a source
// has at most one attempt in flight, and the whole process a few (each login
// check costs a bcrypt), of which the last is kept for a source without
// recent failures, so that sources that keep failing cannot hold every one.
// The table is bounded: when full, the entry least recently failed is
// forgotten.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <string>

namespace gate {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int freeFailures = 5;
    std::chrono::seconds firstDelay{1};
    std::chrono::seconds maxDelay{60};
    std::chrono::seconds forgetAfter{900};  // a quiet source starts afresh
    size_t maxSources = 1024;
    // Checks at once, all sources together; sources with recent failures
    // get one fewer.
    size_t maxInFlight = 2;
  };

  // Why an attempt may not go on now, and how long to wait before the next.
  struct Refusal {
    enum Kind { Waiting, InFlight, Busy } kind;
    Clock::duration wait;
  };

  // A reserved attempt: counted as failed until Succeeded; its source's
  // in-flight mark ends when the ticket is dropped.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // The password was right: the source's failures are forgotten.
    void Succeeded();
    // Right, but a further step follows (the second factor): this attempt
    // is no failure, and the source's earlier failures stay counted.
    void Uncounted();

   private:
    friend class LoginThrottle;
    Ticket(LoginThrottle* owner, std::string source) : owner_(owner), source_(std::move(source)) {}
    LoginThrottle* owner_;
    std::string source_;
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options o) : options_(o) {}

  // Reserves an attempt for address (a remote address as text), or says why
  // it must wait.
  std::expected<Ticket, Refusal> Reserve(const std::string& address, Clock::time_point now);
  // How long address must still wait before its next attempt; zero when it
  // may try now. Nothing is reserved or counted.
  Clock::duration WaitOf(const std::string& address, Clock::time_point now);

 private:
  struct Entry {
    int failures = 0;
    bool inFlight = false;
    Clock::time_point last;
    Clock::time_point next;  // no attempt before this
  };
  void MakeRoom(Clock::time_point now);
  void CountFailure(Entry& e, Clock::time_point now) const;
  enum class Outcome { Failed, Uncounted, Succeeded };
  void End(const std::string& source, Outcome outcome);
  void Delay(Entry& e) const;

  Options options_;
  std::mutex mutex_;
  std::map<std::string, Entry> sources_;
  size_t inFlight_ = 0;
};

// The source an address counts as: an IPv4 address as text (also when
// written IPv4-mapped), "<network>/64" for IPv6; text that is no address as it is.
std::string ThrottleSource(const std::string& address);

// The process's throttle for the login form.
LoginThrottle& LoginThrottleOfProcess();

}  // namespace gate
