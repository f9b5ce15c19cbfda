// Time-based one-time passwords as authenticator apps make them (RFC 4226
// HOTP, RFC 6238 TOTP with HMAC-SHA-1); their secrets travel as base32
// (lib/text/base32.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lib::otp {

// The HOTP value of secret at counter, as `digits` decimal digits (6 to 9),
// zero-padded.
std::string Hotp(std::string_view secret, uint64_t counter, int digits);

// The time step of unixSeconds for steps of stepSeconds counted from 0.
int64_t TimeStep(int64_t unixSeconds, int stepSeconds = 30);

// The step among [step - window, step + window] whose code is code (compared
// in constant time, each of the window's steps computed), searched from the
// latest down; none when no step matches or code is not `digits` digits.
std::optional<int64_t> MatchingStep(std::string_view secret, std::string_view code, int64_t step,
                                    int window, int digits = 6);

}  // namespace lib::otp
