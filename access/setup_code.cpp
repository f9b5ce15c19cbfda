#include "access/setup_code.h"

#include <sodium.h>

#include "lib/log/log.h"

namespace gate {

namespace {

// Letters and digits that cannot be mistaken for one another when read off a
// terminal: no 0/O, no 1/I.
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr size_t kCodeLength = 8;

std::string NewCode() {
  std::string code;
  for (size_t i = 0; i < kCodeLength; ++i) {
    code.push_back(kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))]);
  }
  return code;
}

// typed in upper case, without blanks and dashes.
std::string Normalized(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == ' ' || c == '-' || c == '\t') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

}  // namespace

void SetupCode::RenewLocked() {
  if (sodium_init() < 0) {
    code_.clear();  // no random source: no code can match, setup only from this machine
    lib::log::Print("Setup code: none (no crypto library); set up from this machine itself");
    return;
  }
  code_ = NewCode();
  lib::log::Print("Setup code: " + code_.substr(0, 4) + "-" + code_.substr(4));
}

void SetupCode::Renew() {
  std::lock_guard lock(mutex_);
  RenewLocked();
}

bool SetupCode::Check(std::string_view typed) {
  std::lock_guard lock(mutex_);
  if (code_.empty()) RenewLocked();
  std::string given = Normalized(typed);
  return !code_.empty() && given.size() == code_.size() &&
         sodium_memcmp(given.data(), code_.data(), code_.size()) == 0;
}

SetupCode& SetupCodeOfProcess() {
  static SetupCode code;
  return code;
}

LoginThrottle& SetupCodeThrottleOfProcess() {
  // A try costs no hash: many may be checked at once.
  static LoginThrottle throttle({.freeFailures = 3, .maxInFlight = 64});
  return throttle;
}

}  // namespace gate
