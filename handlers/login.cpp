// Login and logout: the administrator's name and bcrypt password against the
// configuration; the session cookie says who is logged in. Failed logins are
// throttled per source address, and every login, failure and logout is logged
// in a fixed line format that a fail2ban filter can match.
#include <chrono>

#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "lib/http/url.h"
#include "lib/json/writer.h"
#include "lib/log/log.h"
#include "lib/text/text.h"
#include "utils/answers.h"
#include "utils/login_throttle.h"
#include "utils/password.h"
#include "utils/session.h"

namespace handlers {

namespace {

constexpr int kLoginMaxAge = 1800;

// One audit line: `login: failed for user "bob" from 192.0.2.7`. The user
// name is quoted with its control characters and quotes escaped, so it can
// neither end the line nor fake the address.
void Audit(std::string_view event, std::string_view user, const Request& r) {
  std::string quoted;
  lib::json::AppendString(quoted, lib::json::ToValidUTF8(user), false);
  lib::log::Printf("{} for user {} from {}", event, quoted, r.RemoteIP());
}

// The "ReturnURI" of the session, cleared; empty when there is none.
std::string TakeReturnURI(utils::Session& s) {
  std::string uri;
  if (const auto* v = s.values.if_contains("ReturnURI"); v && v->is_string()) uri = v->as_string();
  s.values["ReturnURI"] = "";
  return lib::http::IsLocalPath(uri) ? uri : std::string();  // never to another host
}

void TooManyFailures(ResponseWriter& w, Request& r, std::chrono::steady_clock::duration wait) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  Audit("login: throttled", lib::text::LowerASCII(r.PostFormValue("username")), r);
  w.header().Set("Retry-After", std::to_string(seconds));
  lib::http::Error(w, "Too many failed logins from your address; try again in " +
                          std::to_string(seconds) + " seconds.", 429);
}

void LoginPost(ResponseWriter& w, Request& r, utils::Session& s, const config::Config& c) {
  auto& throttle = utils::LoginThrottleOfProcess();
  std::string ip = r.RemoteIP();
  if (auto wait = throttle.Wait(ip, std::chrono::steady_clock::now()); wait.count() > 0) {
    return TooManyFailures(w, r, wait);
  }
  std::string name = lib::text::LowerASCII(r.PostFormValue("username"));
  // The hash is checked whatever name was typed, so both fail alike.
  bool passwordOK = utils::CheckPassword(c.Password, r.PostFormValue("password"));
  if (!passwordOK || name != c.Username || c.Username.empty()) {
    throttle.Failed(ip, std::chrono::steady_clock::now());
    Audit("login: failed", name, r);
    return lib::http::Redirect(w, r, "/login", 303);
  }
  throttle.Succeeded(ip);
  Audit("login: accepted", name, r);
  s.values["Auth"] = utils::AuthValue(utils::Auth{name, true, true});
  std::string back = TakeReturnURI(s);
  s.maxAge = kLoginMaxAge;
  if (std::string err = s.Save(w); !err.empty()) lib::log::Print(err);
  lib::http::Redirect(w, r, back.empty() ? "/" : back, 303);
}

}  // namespace

void Login(ResponseWriter& w, Request& r) {
  utils::Session& s = utils::GetSession(r);
  utils::Auth auth = utils::GetAuth(r);
  auto c = config::GetConfig();
  if (!c) return utils::ServerError(w, c.error());
  if (r.method == "GET") return renderTemplate(w, "login", PageData{{"Auth", AuthData(auth)}});
  if (r.method == "POST") return LoginPost(w, r, s, *c);
  w.WriteHeader(200);
}

void Logout(ResponseWriter& w, Request& r) {
  utils::Session& s = utils::GetSession(r);
  utils::Auth auth = utils::GetAuth(r);
  if (auth.IsAuth) {
    // A new signing key: this cookie, and any copy of it, opens nothing any
    // more. One that cannot be saved would let the cookie in again after a
    // restart: then nothing changes and the browser is told so.
    if (std::string err = utils::RotateSessionKey(); !err.empty()) {
      Audit("logout: failed", auth.Username, r);
      w.header().Set("Cache-Control", "no-store");
      return lib::http::Error(w, "Logout failed: cannot save a new session key: " + err, 500);
    }
    Audit("logout: done", auth.Username, r);
  }
  s.values["Auth"] = utils::AuthValue(utils::Auth{});
  s.maxAge = -1;
  if (std::string err = s.Save(w); !err.empty()) lib::log::Print(err);
  lib::http::Redirect(w, r, "/", 303);
}

}  // namespace handlers
