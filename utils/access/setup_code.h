// The one-time setup code: the proof that a first-run setup comes from the
// console's owner and not from whoever on the network reaches the page first.
// It is made at every start of a console without an account, logged (the
// journal, or the terminal of a console run by hand) and asked for on the
// setup page; a few wrong tries are free, after that each wrong try replaces
// it with a new one. A setup from the machine itself does not need it.
#pragma once
#include <mutex>
#include <string>
#include <string_view>

namespace utils {

class SetupCode {
 public:
  static constexpr int kFreeWrongTries = 3;

  // Makes a new code and logs it as "Setup code: ABCD-EFGH".
  void Renew();
  // Whether typed is the current code (case, blanks and dashes ignored).
  // A wrong try past the free ones renews the code.
  bool Check(std::string_view typed);

 private:
  void RenewLocked();

  std::mutex mutex_;
  std::string code_;  // eight characters, no dash; empty until first made
  int wrongTries_ = 0;
};

// The process's code.
SetupCode& SetupCodeOfProcess();

// Whether ip (a remote address as text) is on this machine's loopback.
bool IsLoopbackAddress(std::string_view ip);

}  // namespace utils
