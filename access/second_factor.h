// The administrator's second factor: TOTP codes (SHA-1, 6 digits, 30 s
// steps, one step either side for the clocks of board and phone) checked
// against the enrolled secret, each step accepted once and only after the
// last one accepted, and ten one-time recovery codes kept as SHA-256 hashes
// (80 random bits each, so a fast hash is enough). Wrong codes count per
// source (the login throttle) and against one cap for the whole console,
// which someone holding the password cannot spread over many addresses.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access/login_throttle.h"
#include "config/config.h"
#include "lib/error/error.h"

namespace gate {

inline constexpr int kTotpDigits = 6;
inline constexpr int kTotpPeriod = 30;  // seconds a step lasts
inline constexpr int kTotpWindow = 1;   // steps accepted either side of now
inline constexpr size_t kRecoveryCodeCount = 10;
inline constexpr size_t kSecretBytes = 20;  // 160 bits

// A new secret in base32; fails when no random bytes can be had.
lib::Result<std::string> NewTotpSecret();
// The otpauth:// link an authenticator app reads from the QR code.
std::string OtpauthURI(std::string_view secret, std::string_view account, std::string_view issuer);

// The step among those around unixNow whose code is code, when it is later
// than lastStep (decimal text, empty for none); fails with "wrong code" or,
// for the code of a step already used or earlier, "code used already".
lib::Result<int64_t> AcceptedStep(std::string_view secret, std::string_view code, int64_t unixNow,
                                  std::string_view lastStep);

// kRecoveryCodeCount new codes ("xxxx-xxxx-xxxx-xxxx", base32 in lower case)
// and their hashes as the file keeps them.
struct RecoveryCodes {
  std::vector<std::string> codes;
  std::string hashes;
};
lib::Result<RecoveryCodes> NewRecoveryCodes();
// Whether code looks like a recovery code rather than a TOTP code.
bool IsRecoveryCodeForm(std::string_view code);
// hashes without the one of code (case, blanks and dashes not counting);
// fails when code is none of them.
lib::Result<std::string> WithoutRecoveryCode(std::string_view hashes, std::string_view code);
// How many recovery codes hashes holds.
size_t RecoveryCodesLeft(std::string_view hashes);

// How a code was taken: a TOTP step, or a recovery code.
struct UsedFactor {
  bool recovery = false;
  size_t recoveryLeft = 0;
};
// Takes code as c's second factor at unixNow: the step it matches becomes
// c.TotpLastStep, or the recovery code it is leaves c.TotpRecovery. Meant
// for inside one update of the file, so that two requests cannot both use
// one code. Fails (nothing changed) when c has no second factor or the code
// is wrong or used.
lib::Result<UsedFactor> UseSecondFactor(config::Config& c, std::string_view code, int64_t unixNow);

// The cap on wrong codes for the whole console, as one throttle source.
LoginThrottle& CodeCapOfProcess();
inline constexpr char kCodeCapSource[] = "console";

}  // namespace gate
