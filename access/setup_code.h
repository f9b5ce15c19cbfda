// The one-time setup code: the proof that a first-run setup comes from the
// console's owner and not from whoever on the network reaches the page first.
// It is made at every start of a console without an account, logged (the
// journal, or the terminal of a console run by hand) and asked for on the
// setup page. It stays the same while the process runs, so the code in the
// log is always the one to type: wrong tries are throttled per source
// instead (a few free, then a doubling wait), so no host can guess it and
// none can keep the owner from using it. A setup from the machine itself
// does not need it.
#pragma once
#include <mutex>
#include <string>
#include <string_view>

#include "access/login_throttle.h"

namespace gate {

class SetupCode {
 public:
  // Makes a new code and logs it as "Setup code: ABCD-EFGH".
  void Renew();
  // Whether typed is the current code (case, blanks and dashes ignored).
  bool Check(std::string_view typed);

 private:
  void RenewLocked();

  std::mutex mutex_;
  std::string code_;  // eight characters, no dash; empty until first made
};

// The process's code.
SetupCode& SetupCodeOfProcess();

// The pace of tries of the setup code: three wrong tries from a source are
// free, then each further one waits 1 s, 2 s, 4 s ... up to 60 s.
LoginThrottle& SetupCodeThrottleOfProcess();

}  // namespace gate
