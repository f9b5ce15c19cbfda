// Login and logout: the administrator's name and bcrypt password against the
// configuration; the session cookie says who is logged in. Failed logins are
// throttled per source address, and every login, failure and logout is logged
// in a fixed line format that a fail2ban filter can match.
#include <chrono>

#include "access/login_throttle.h"
#include "access/password.h"
#include "access/session.h"
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "lib/http/message.h"
#include "lib/http/url.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace handlers {

namespace {

constexpr int kLoginMaxAge = 1800;

// One audit line: `login: failed for user "bob" from 192.0.2.7`. The user
// name is quoted with its control and invisible characters and quotes
// escaped, so it can neither end the line, fake the address nor read as
// another name.
void Audit(std::string_view event, std::string_view user, const Request& r) {
  lib::log::Printf("{} for user {} from {}", event, lib::log::Quote(user), r.RemoteIP());
}

// An attempt the throttle refused: 429 while the address must wait or has a
// login being checked, 503 while the process checks as many as it will.
void Refused(ResponseWriter& w, Request& r, const gate::LoginThrottle::Refusal& why) {
  using Refusal = gate::LoginThrottle::Refusal;
  auto seconds = std::chrono::ceil<std::chrono::seconds>(why.wait).count();
  std::string after = std::to_string(seconds) + " seconds.";
  w.header().Set("Retry-After", std::to_string(seconds));
  if (why.kind == Refusal::Busy) {
    return lib::http::Error(w, "The console is busy checking other logins; try again in " + after, 503);
  }
  Audit("login: throttled", lib::text::LowerASCII(r.PostFormValue("username")), r);
  std::string text = why.kind == Refusal::InFlight
                         ? "A login from your address is being checked; try again in " + after
                         : "Too many failed logins from your address; try again in " + after;
  lib::http::Error(w, text, 429);
}

void LoginPost(ResponseWriter& w, Request& r, gate::Session& s, const config::Account& c) {
  // Reserved, and counted as failed, before the password is checked.
  auto attempt = gate::LoginThrottleOfProcess().Reserve(r.RemoteIP(), std::chrono::steady_clock::now());
  if (!attempt) return Refused(w, r, attempt.error());
  std::string name = lib::text::LowerASCII(r.PostFormValue("username"));
  // The hash is checked whatever name was typed, so both fail alike.
  bool passwordOK = gate::CheckPassword(c.Password, r.PostFormValue("password"));
  if (!passwordOK || name != c.Username || c.Username.empty()) {
    Audit("login: failed", name, r);
    return lib::http::Redirect(w, r, "/login", 303);
  }
  attempt->Succeeded();
  Audit("login: accepted", name, r);
  s.values["Auth"] = gate::AuthValue(gate::Auth{name, true, true});
  s.passwordHash = c.Password;  // bound to the password just checked
  std::string back = gate::TakeReturnTarget(r, w);
  s.maxAge = kLoginMaxAge;
  if (auto saved = s.Save(w); !saved) lib::log::Print(saved.error().reason);
  lib::http::Redirect(w, r, back.empty() ? "/" : back, 303);
}

}  // namespace

void Login(ResponseWriter& w, Request& r) {
  gate::Session& s = gate::GetSession(r);
  gate::Auth auth = gate::GetAuth(r);
  auto account = config::ReadAccount();
  if (!account) return lib::http::ServerError(w, account.error().reason);
  // The form shows nothing of the request but whether it is logged in.
  if (r.method == "GET") {
    return renderFixedPage(w, "login", auth.IsAuth ? "in" : "out",
                           [&] { return PageData{{"Auth", AuthData(gate::Auth{.Username = "", .IsAuth = auth.IsAuth})}}; });
  }
  if (r.method == "POST") return LoginPost(w, r, s, *account);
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
  s.maxAge = -1;
  if (auto saved = s.Save(w); !saved) lib::log::Print(saved.error().reason);
  lib::http::Redirect(w, r, "/", 303);
}

}  // namespace handlers
