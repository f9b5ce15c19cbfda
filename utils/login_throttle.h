// Login throttling per source address: a few failed logins are free, after
// that each further attempt from the same address must wait a delay that
// doubles with every failure, up to a cap. Other addresses are unaffected. The
// table is bounded: when full, the entry least recently failed is forgotten.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace utils {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int freeFailures = 5;
    std::chrono::seconds firstDelay{1};
    std::chrono::seconds maxDelay{60};
    std::chrono::seconds forgetAfter{900};  // a quiet source starts afresh
    size_t maxSources = 1024;
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options o) : options_(o) {}

  // How long source must still wait before its next attempt; zero when it may try now.
  Clock::duration Wait(const std::string& source, Clock::time_point now);
  void Failed(const std::string& source, Clock::time_point now);
  void Succeeded(const std::string& source);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point next;  // no attempt before this
  };
  void MakeRoom(Clock::time_point now);

  Options options_;
  std::mutex mutex_;
  std::map<std::string, Entry> sources_;
};

// The process's throttle for the login form.
LoginThrottle& LoginThrottleOfProcess();

}  // namespace utils
