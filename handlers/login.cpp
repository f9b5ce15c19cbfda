// Login and logout: the administrator's name and bcrypt password against the
// configuration and, once a second factor is enrolled, a code from the
// authenticator app (or a recovery code) in a second form; the session cookie
// says who is logged in. The password step alone gives a short-lived pending
// state (its own session value, no Auth) that the guard refuses. Failed
// passwords and wrong codes are throttled per source address, wrong codes
// also across the whole console, and every login, failure and logout is
// logged in a fixed line format that a fail2ban filter can match.
#include <chrono>

#include "access/login_throttle.h"
#include "access/password.h"
#include "access/second_factor.h"
#include "access/session.h"
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/host/clock_sync.h"
#include "lib/http/message.h"
#include "lib/http/url.h"
#include "lib/log/log.h"
#include "lib/text/text.h"
#include "lib/time/time.h"

namespace handlers {

namespace {

constexpr int kLoginMaxAge = 1800;
// How long the password step waits for its code.
constexpr int kPendingMaxAge = 300;
constexpr char kPendingKey[] = "Pending";

// One audit line: `login: failed for user "bob" from 192.0.2.7`. The user
// name is quoted with its control and invisible characters and quotes
// escaped, so it can neither end the line, fake the address nor read as
// another name.
void Audit(std::string_view event, std::string_view user, const Request& r) {
  lib::log::Printf("{} for user {} from {}", event, lib::log::Quote(user), r.RemoteIP());
}

// An attempt the throttle refused: 429 while the address must wait or has a
// login being checked, 503 while the process checks as many as it will.
void Refused(ResponseWriter& w, Request& r, const gate::LoginThrottle::Refusal& why, std::string_view user) {
  using Refusal = gate::LoginThrottle::Refusal;
  std::string after = std::to_string(lib::http::SetRetryAfter(w, why.wait)) + " seconds.";
  if (why.kind == Refusal::Busy) {
    return lib::http::Error(w, "The console is busy checking other logins; try again in " + after, 503);
  }
  Audit("login: throttled", user, r);
  std::string text = why.kind == Refusal::InFlight
                         ? "A login from your address is being checked; try again in " + after
                         : "Too many failed logins from your address; try again in " + after;
  lib::http::Error(w, text, 429);
}

// The wrong codes of the whole console are being held back, or another
// code is being checked at this moment.
void CapRefused(ResponseWriter& w, Request& r, const gate::LoginThrottle::Refusal& why, std::string_view user) {
  std::string after = std::to_string(lib::http::SetRetryAfter(w, why.wait)) + " seconds.";
  if (why.kind == gate::LoginThrottle::Refusal::Waiting) {
    Audit("login: codes throttled", user, r);
    return lib::http::Error(w, "Too many wrong codes were tried on this console; try again in " + after, 429);
  }
  lib::http::Error(w, "Another code is being checked; try again in " + after, 429);
}

// The user name the session's password step was passed for; empty when none.
std::string PendingUser(const gate::Session& s) {
  const auto* v = s.values.if_contains(kPendingKey);
  if (v == nullptr || !v->is_object()) return {};
  const auto* name = v->as_object().if_contains("Username");
  return name != nullptr && name->is_string() ? std::string(name->as_string()) : std::string();
}

void SaveLogged(const gate::Session& s, ResponseWriter& w) {
  if (auto saved = s.Save(w); !saved) lib::log::Print(saved.error().reason);
}

// The session logged in as name, sent on to the page the guard remembered.
void LoggedIn(ResponseWriter& w, Request& r, gate::Session& s, const std::string& name, std::string binding) {
  s.values.erase(kPendingKey);
  s.values["Auth"] = gate::AuthValue(gate::Auth{name, true, true});
  s.binding = std::move(binding);  // bound to what was just checked
  std::string back = gate::TakeReturnTarget(r, w);
  s.maxAge = kLoginMaxAge;
  SaveLogged(s, w);
  lib::http::Redirect(w, r, back.empty() ? "/" : back, 303);
}

void PasswordPost(ResponseWriter& w, Request& r, gate::Session& s, const config::Account& c) {
  std::string name = lib::text::LowerASCII(r.PostFormValue("username"));
  // Reserved, and counted as failed, before the password is checked.
  auto attempt = gate::LoginThrottleOfProcess().Reserve(r.RemoteIP(), std::chrono::steady_clock::now());
  if (!attempt) return Refused(w, r, attempt.error(), name);
  // The hash is checked whatever name was typed, so both fail alike.
  bool passwordOK = gate::CheckPassword(c.Password, r.PostFormValue("password"));
  if (!passwordOK || name != c.Username || c.Username.empty()) {
    Audit("login: failed", name, r);
    return lib::http::Redirect(w, r, "/login", 303);
  }
  if (c.TotpSecret.empty()) {
    attempt->Succeeded();
    Audit("login: accepted", name, r);
    return LoggedIn(w, r, s, name, gate::SessionBinding(c));
  }
  // Only the code ends the source's failures: the password alone, which
  // this caller may hold, must not wipe the count of its wrong codes.
  attempt->Uncounted();
  Audit("login: password accepted, code asked", name, r);
  s.values.erase("Auth");
  s.values[kPendingKey] = boost::json::object{{"Username", name}};
  s.binding = gate::SessionBinding(c);
  s.maxAge = kPendingMaxAge;
  SaveLogged(s, w);
  lib::http::Redirect(w, r, "/login", 303);
}

void CodePost(ResponseWriter& w, Request& r, gate::Session& s) {
  std::string name = PendingUser(s);
  if (name.empty()) return lib::http::Redirect(w, r, "/login", 303);  // the password first
  auto attempt = gate::LoginThrottleOfProcess().Reserve(r.RemoteIP(), std::chrono::steady_clock::now());
  if (!attempt) return Refused(w, r, attempt.error(), name);
  auto capped = gate::CodeCapOfProcess().Reserve(gate::kCodeCapSource, std::chrono::steady_clock::now());
  if (!capped) return CapRefused(w, r, capped.error(), name);
  gate::UsedFactor used;
  std::string binding;
  auto saved = config::UpdateConfig([&](config::Config& fresh) -> lib::Result<void> {
    if (fresh.Username != name) return lib::Fail("wrong code");
    auto taken = gate::UseSecondFactor(fresh, r.PostFormValue("otp"), lib::Time::Now().UnixSeconds());
    if (!taken) return lib::Fail(taken.error());
    used = *taken;
    binding = gate::SessionBinding(config::Account{fresh.Username, fresh.Password, fresh.TotpSecret});
    return {};
  });
  if (!saved) {
    const std::string& why = saved.error().reason;
    bool replayed = why == "code used already";
    if (!replayed && why != "wrong code") lib::log::Print("login: " + why);  // a stored secret that is no secret
    Audit(replayed ? "login: replayed code" : "login: wrong code", name, r);
    return lib::http::Redirect(w, r, "/login", 303);  // the pending state stays for another try
  }
  attempt->Succeeded();
  capped->Succeeded();
  Audit(used.recovery ? "login: accepted with a recovery code (" + std::to_string(used.recoveryLeft) + " left)"
                      : std::string("login: accepted"),
        name, r);
  LoggedIn(w, r, s, name, binding);
}

// Which rendering of the login page a view gets: logged in, waiting for
// its code, or neither; and whether the clock note is on it.
std::string LoginVariant(const gate::Auth& auth, bool pending, bool unsynced) {
  std::string state = auth.IsAuth ? "in" : pending ? "code" : "out";
  return unsynced ? state + " unsynced" : state;
}

}  // namespace

void Login(ResponseWriter& w, Request& r) {
  gate::Session& s = gate::GetSession(r);
  gate::Auth auth = gate::GetAuth(r);
  auto account = config::ReadAccount();
  if (!account) return lib::http::ServerError(w, account.error().reason);
  // The form shows nothing of the request but whether it is logged in or
  // waiting for its code, and nothing of the host but whether its clock is
  // synchronised.
  if (r.method == "GET") {
    bool pending = !auth.IsAuth && !PendingUser(s).empty();
    bool unsynced = host::ClockSynchronised() == false;
    return renderFixedPage(w, "login", LoginVariant(auth, pending, unsynced), [&] {
      PageData data{{"Auth", AuthData(gate::Auth{.Username = "", .IsAuth = auth.IsAuth})}};
      data.Set("Pending", pending);
      data.Set("ClockUnsynced", unsynced);
      return data;
    });
  }
  if (r.method == "POST") {
    if (!r.PostFormValue("otp").empty()) return CodePost(w, r, s);
    return PasswordPost(w, r, s, *account);
  }
  w.WriteHeader(200);
}

void Logout(ResponseWriter& w, Request& r) {
  gate::Session& s = gate::GetSession(r);
  gate::Auth auth = gate::GetAuth(r);
  if (auth.IsAuth) {
    // A new signing key: this cookie, and any copy of it, opens nothing any
    // more. One that cannot be saved would let the cookie in again after a
    // restart: then nothing changes and the browser is told so.
    if (auto rotated = gate::RotateSessionKey(); !rotated) {
      Audit("logout: failed", auth.Username, r);
      w.header().Set("Cache-Control", "no-store");
      return lib::http::Error(w, "Logout failed: cannot save a new session key: " + rotated.error().reason, 500);
    }
    Audit("logout: done", auth.Username, r);
  }
  s.values["Auth"] = gate::AuthValue(gate::Auth{});
  s.values.erase(kPendingKey);
  s.maxAge = -1;
  SaveLogged(s, w);
  lib::http::Redirect(w, r, "/", 303);
}

}  // namespace handlers
