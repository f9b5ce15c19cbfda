/*
 * Creates the secrets of a second factor and takes a login's code against them. UseSecondFactor
 * sends a code by its form either to WithoutRecoveryCode, which removes the matching hash, or to
 * AcceptedStep, which demands a step later than the last one. Either way the config in memory is
 * changed only after success, and that change is what stops a code from working twice; the caller
 * has to store it.
 */
#include "access/second_factor.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "access/secret_token.h"
#include "lib/otp/totp.h"
#include "lib/text/base32.h"
#include "lib/text/text.h"

namespace gate {

namespace {

constexpr size_t kRecoveryBytes = 10;  // 80 bits: 16 base32 characters

// The recovery code as it is hashed: lower case, without blanks and dashes.
std::string CanonicalRecovery(std::string_view code) {
  std::string out;
  for (char ch : code) {
    if (ch == '-' || ch == ' ') continue;
    out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  }
  return out;
}

// Creation and checking both hash through here, so a code typed in capitals or without dashes
// gives the same hash. Changing the canonical form would make stored hashes unmatchable.
std::string HashRecovery(std::string_view code) { return SecretHash(CanonicalRecovery(code)); }

std::string Grouped(std::string_view b32) {
  std::string out;
  for (size_t i = 0; i < b32.size(); i += 4) {
    if (i > 0) out.push_back('-');
    out += lib::text::LowerASCII(std::string(b32.substr(i, 4)));
  }
  return out;
}

// The whole text must be a number: "12x" gives nullopt, and so does empty text, which AcceptedStep
// takes as no step used yet.
std::optional<int64_t> StepOf(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

lib::Result<std::string> NewTotpSecret() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return lib::Fail("second factor: no random source");
  std::string bytes(kSecretBytes, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  std::string secret = lib::text::Base32(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return secret;
}

std::string OtpauthURI(std::string_view secret, std::string_view account, std::string_view issuer) {
  std::string label = lib::text::QueryEscape(issuer) + ":" + lib::text::QueryEscape(account);
  // A plus sign means a space only in a query, and the label stands in the path, so each one
  // becomes %20 by way of a space.
  std::replace(label.begin(), label.end(), '+', ' ');
  std::string escaped;
  for (char ch : label) escaped += ch == ' ' ? std::string("%20") : std::string(1, ch);
  return "otpauth://totp/" + escaped + "?secret=" + std::string(secret) + "&issuer=" +
         lib::text::QueryEscape(issuer) + "&algorithm=SHA1&digits=" + std::to_string(kTotpDigits) +
         "&period=" + std::to_string(kTotpPeriod);
}

lib::Result<int64_t> AcceptedStep(std::string_view secret, std::string_view code, int64_t unixNow,
                                  std::string_view lastStep) {
  auto key = lib::text::Base32Decode(secret);
  if (!key || key->empty()) return lib::Fail("second factor: the stored secret is not base32");
  auto step = lib::otp::MatchingStep(*key, lib::text::TrimSpace(code), lib::otp::TimeStep(unixNow, kTotpPeriod),
                                     kTotpWindow, kTotpDigits);
  // Wiped before the result is looked at, so that the failure returns below leave no decoded key
  // behind either.
  sodium_memzero(key->data(), key->size());
  if (!step) return lib::Fail("wrong code");
  auto last = StepOf(lastStep);
  // With 33 as the last step, a code matching 32 or 33 is refused and one matching 34 is taken.
  // Accepting a step therefore also rules out earlier ones still inside the window.
  if (last && *step <= *last) return lib::Fail("code used already");
  return *step;
}

lib::Result<RecoveryCodes> NewRecoveryCodes() {
  if (sodium_init() < 0) return lib::Fail("second factor: no random source");
  RecoveryCodes out;
  for (size_t i = 0; i < kRecoveryCodeCount; ++i) {
    std::string bytes(kRecoveryBytes, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    out.codes.push_back(Grouped(lib::text::Base32(bytes)));
    // The comma goes before each hash but the first, the form that WithoutRecoveryCode splits and
    // builds again.
    out.hashes += (i == 0 ? "" : ",") + HashRecovery(out.codes.back());
  }
  return out;
}

// Only the length decides: a six-digit code typed with a blank in the middle still counts 6. Any
// other text of 16 characters goes the recovery way and fails there as a wrong code.
bool IsRecoveryCodeForm(std::string_view code) { return CanonicalRecovery(lib::text::TrimSpace(code)).size() == 16; }

lib::Result<std::string> WithoutRecoveryCode(std::string_view hashes, std::string_view code) {
  std::string want = HashRecovery(lib::text::TrimSpace(code));
  std::string rest;
  bool found = false;
  for (std::string_view h : lib::text::ListItems(hashes)) {
    bool same = h.size() == want.size() && sodium_memcmp(h.data(), want.data(), want.size()) == 0;
    // Only the first match is dropped, so a hash listed twice would stay once. The loop goes on to
    // copy the remaining hashes; using the last code leaves an empty list.
    if (same && !found) {
      found = true;
      continue;
    }
    rest += (rest.empty() ? "" : ",") + std::string(h);
  }
  if (!found) return lib::Fail("wrong code");
  return rest;
}

size_t RecoveryCodesLeft(std::string_view hashes) { return lib::text::ListItems(hashes).size(); }

lib::Result<UsedFactor> UseSecondFactor(config::Config& c, std::string_view code, int64_t unixNow) {
  if (c.TotpSecret.empty()) return lib::Fail("no second factor is enrolled");
  if (IsRecoveryCodeForm(code)) {
    auto rest = WithoutRecoveryCode(c.TotpRecovery, code);
    if (!rest) return lib::Fail(rest.error());
    c.TotpRecovery = *rest;
    return UsedFactor{true, RecoveryCodesLeft(c.TotpRecovery)};
  }
  auto step = AcceptedStep(c.TotpSecret, code, unixNow, c.TotpLastStep);
  if (!step) return lib::Fail(step.error());
  c.TotpLastStep = std::to_string(*step);
  return UsedFactor{};
}

// The 10th failure brings 1 s, the 19th 512 s, and the 20th would bring 1024 s but is cut to 900.
// An entry is kept for an hour after its last failure, longer than the longest wait, so forgetting
// never cuts a wait short. The name in kCodeCapSource is no IP address, so ThrottleSource returns
// it unchanged as the key.
LoginThrottle& CodeCapOfProcess() {
  // Ten wrong codes free, console-wide, then 1 s, 2 s ... up to 15 minutes
  // between tries: at most about a hundred guesses a day at that pace.
  static LoginThrottle cap(LoginThrottle::Options{.freeFailures = 10,
                                                  .firstDelay = std::chrono::seconds(1),
                                                  .maxDelay = std::chrono::minutes(15),
                                                  .forgetAfter = std::chrono::hours(1),
                                                  .maxSources = 1,
                                                  .maxInFlight = 64});
  return cap;
}

}  // namespace gate
