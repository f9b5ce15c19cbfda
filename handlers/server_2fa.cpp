// The second factor's page (/server/2fa): enrolment shows a new secret as an
// otpauth:// QR code and as text, held on the server under a token that only
// this session carries, and stores it only once a valid code from the app
// comes back, with ten recovery codes shown that once. Once enrolled the page
// never shows the secret again; turning it off takes the password and a
// current code, throttled as the login is. Turning it on or off re-binds
// this session and ends every other.
#include <sodium.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "access/login_throttle.h"
#include "access/password.h"
#include "access/second_factor.h"
#include "access/session.h"
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "lib/http/message.h"
#include "lib/log/log.h"
#include "lib/qr/qr_png.h"
#include "lib/text/base64.h"
#include "lib/time/time.h"

namespace handlers {

namespace {

constexpr char kEnrolKey[] = "TotpEnrol";
constexpr char kIssuer[] = "Tarnvel";
constexpr auto kEnrolLife = std::chrono::minutes(10);
constexpr int kQrPixels = 256;

// The one enrolment shown and not yet confirmed: a newer one replaces it.
struct Enrolment {
  std::string token;
  std::string secret;
  std::chrono::steady_clock::time_point until;
};

struct EnrolmentSlot {
  std::mutex mutex;
  std::optional<Enrolment> held;
};

EnrolmentSlot& Slot() {
  static EnrolmentSlot slot;
  return slot;
}

std::string NewToken() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return lib::text::Base64(bytes, sizeof bytes, lib::text::Base64Alphabet::URLSafeNoPadding);
}

std::string HoldEnrolment(std::string secret) {
  std::string token = NewToken();
  std::lock_guard lock(Slot().mutex);
  Slot().held = Enrolment{token, std::move(secret), std::chrono::steady_clock::now() + kEnrolLife};
  return token;
}

// The secret held under token, while it is the one held and not expired.
std::optional<std::string> HeldSecret(std::string_view token) {
  std::lock_guard lock(Slot().mutex);
  const auto& held = Slot().held;
  if (!held || token.empty() || held->token != token || std::chrono::steady_clock::now() > held->until) {
    return std::nullopt;
  }
  return held->secret;
}

void DropEnrolment() {
  std::lock_guard lock(Slot().mutex);
  Slot().held.reset();
}

void Audit(std::string_view event, std::string_view user, const Request& r) {
  lib::log::Printf("{} for user {} from {}", event, lib::log::Quote(user), r.RemoteIP());
}

std::string QrDataURL(const std::string& text) {
  auto png = lib::qr::PngOf(text, kQrPixels, 4);
  if (!png) return {};
  return "data:image/png;base64," + lib::text::Base64(*png);
}

PageData BaseData(Request& r, const config::Config& c, std::string message) {
  PageData data{{"Auth", AuthData(gate::GetAuth(r))}, {"Message", std::move(message)}};
  data.Set("Enrolled", !c.TotpSecret.empty());
  data.Set("RecoveryLeft", static_cast<int64_t>(gate::RecoveryCodesLeft(c.TotpRecovery)));
  return data;
}

// The enrolment form for secret, held under the session's token.
void EnrolPage(ResponseWriter& w, Request& r, const config::Config& c, const std::string& secret,
               std::string message, int status) {
  PageData data = BaseData(r, c, std::move(message));
  data.Set("Secret", secret);
  data.Set("QR", safeURL(QrDataURL(gate::OtpauthURI(secret, c.Username, kIssuer))));
  renderTemplate(w, "server_2fa", std::move(data), status);
}

// A new secret shown, held for this session alone.
void NewEnrolment(ResponseWriter& w, Request& r, const config::Config& c, std::string message, int status) {
  auto secret = gate::NewTotpSecret();
  if (!secret) return lib::http::ServerError(w, secret.error().reason);
  gate::Session& s = gate::GetSession(r);
  s.values[kEnrolKey] = HoldEnrolment(*secret);
  if (auto saved = s.SaveReplacing(w); !saved) return lib::http::ServerError(w, saved.error().reason);
  EnrolPage(w, r, c, *secret, std::move(message), status);
}

// This session bound to the record as saved, in place of the guard's cookie.
void Rebind(ResponseWriter& w, Request& r, const config::Config& saved) {
  gate::Session& s = gate::GetSession(r);
  s.values.erase(kEnrolKey);
  s.binding = gate::SessionBinding(config::Account{saved.Username, saved.Password, saved.TotpSecret});
  if (auto ok = s.SaveReplacing(w); !ok) lib::log::Print(ok.error().reason);
}

std::string SessionToken(Request& r) {
  const auto* v = gate::GetSession(r).values.if_contains(kEnrolKey);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

void Enable(ResponseWriter& w, Request& r, const config::Config& c) {
  if (!c.TotpSecret.empty()) return lib::http::Redirect(w, r, "/server/2fa", 303);
  auto secret = HeldSecret(SessionToken(r));
  if (!secret) {
    return NewEnrolment(w, r, c, "That enrolment has expired or was replaced by a newer one: scan this code instead.", 400);
  }
  auto step = gate::AcceptedStep(*secret, r.PostFormValue("otp"), lib::Time::Now().UnixSeconds(), "");
  if (!step) {
    return EnrolPage(w, r, c, *secret, "That code is not the one the app shows for this secret now: nothing was saved.", 400);
  }
  auto recovery = gate::NewRecoveryCodes();
  if (!recovery) return lib::http::ServerError(w, recovery.error().reason);
  bool enrolledMeanwhile = false;  // by another tab: its codes stand
  auto saved = config::UpdateConfig([&](config::Config& fresh) -> lib::Result<void> {
    enrolledMeanwhile = !fresh.TotpSecret.empty();
    if (enrolledMeanwhile) return lib::Fail("a second factor is enrolled already");
    fresh.TotpSecret = *secret;
    fresh.TotpLastStep = std::to_string(*step);
    fresh.TotpRecovery = recovery->hashes;
    return {};
  });
  if (enrolledMeanwhile) return lib::http::Redirect(w, r, "/server/2fa", 303);
  if (!saved) return lib::http::ServerError(w, saved.error().reason);
  DropEnrolment();
  Rebind(w, r, **saved);
  Audit("2fa: turned on", c.Username, r);
  PageData data = BaseData(r, **saved, "");
  lib::tmpl::List codes;
  for (const std::string& code : recovery->codes) codes.push_back(code);
  data.Set("RecoveryCodes", std::move(codes));
  renderTemplate(w, "server_2fa", std::move(data));
}

void TooMany(ResponseWriter& w, const gate::LoginThrottle::Refusal& why) {
  int64_t wait = lib::http::SetRetryAfter(w, why.wait);
  lib::http::Error(w, "Too many failed tries; try again in " + std::to_string(wait) + " seconds.", 429);
}

void Disable(ResponseWriter& w, Request& r, const config::Config& c) {
  if (c.TotpSecret.empty()) return lib::http::Redirect(w, r, "/server/2fa", 303);
  auto attempt = gate::LoginThrottleOfProcess().Reserve(r.RemoteIP(), std::chrono::steady_clock::now());
  if (!attempt) return TooMany(w, attempt.error());
  auto capped = gate::CodeCapOfProcess().Reserve(gate::kCodeCapSource, std::chrono::steady_clock::now());
  if (!capped) return TooMany(w, capped.error());
  std::string code = r.PostFormValue("otp");
  bool passwordOK = gate::CheckPassword(c.Password, r.PostFormValue("password"));
  auto saved = config::UpdateConfig([&](config::Config& fresh) -> lib::Result<void> {
    if (!passwordOK || gate::IsRecoveryCodeForm(code)) return lib::Fail("wrong password or code");
    if (auto taken = gate::UseSecondFactor(fresh, code, lib::Time::Now().UnixSeconds()); !taken) return lib::Fail(taken.error());
    config::DropSecondFactor(fresh);
    return {};
  });
  if (!saved) {
    Audit("2fa: not turned off, wrong password or code", c.Username, r);
    PageData data = BaseData(r, c, "The password or the code is wrong: the two-factor login stays on.");
    return renderTemplate(w, "server_2fa", std::move(data), 400);
  }
  attempt->Succeeded();
  capped->Succeeded();
  Rebind(w, r, **saved);
  Audit("2fa: turned off", c.Username, r);
  renderTemplate(w, "server_2fa", BaseData(r, **saved, ""));
}

}  // namespace

void ServerTwoFactor(ResponseWriter& w, Request& r) {
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  const config::Config& c = **read;
  if (r.method == "POST") {
    std::string action = r.PostFormValue("action");
    if (action == "enable") return Enable(w, r, c);
    if (action == "disable") return Disable(w, r, c);
    return lib::http::Redirect(w, r, "/server/2fa", 303);
  }
  if (r.method != "GET") return w.WriteHeader(200);
  if (!c.TotpSecret.empty()) return renderTemplate(w, "server_2fa", BaseData(r, c, ""));
  NewEnrolment(w, r, c, "", 200);
}

}  // namespace handlers
