// Login and logout: the administrator's name and bcrypt password against the
// configuration; the session cookie says who is logged in.
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "lib/log/log.h"
#include "utils/password.h"
#include "utils/session.h"

namespace handlers {

namespace {

constexpr int kLoginMaxAge = 1800;

// The "ReturnURI" of the session, cleared; empty when there is none.
std::string TakeReturnURI(utils::Session& s) {
  std::string uri;
  if (const auto* v = s.values.if_contains("ReturnURI"); v && v->is_string()) uri = v->as_string();
  s.values["ReturnURI"] = "";
  return uri;
}

void LoginPost(ResponseWriter& w, Request& r, utils::Session& s, const config::Config& c) {
  std::string name = LowerCase(r.FormValue("username"));
  // The hash is checked whatever name was typed, so both fail alike.
  bool passwordOK = utils::CheckPassword(c.Password, r.FormValue("password"));
  if (!passwordOK || name != c.Username) return lib::http::Redirect(w, r, "/login", 303);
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
  config::Config c = config::GetConfig();
  if (r.method == "GET") return renderTemplate(w, "login", PageData{{"Auth", AuthData(auth)}});
  if (r.method == "POST") return LoginPost(w, r, s, c);
  w.WriteHeader(200);
}

void Logout(ResponseWriter& w, Request& r) {
  utils::Session& s = utils::GetSession(r);
  s.values["Auth"] = utils::AuthValue(utils::Auth{});
  s.maxAge = -1;
  if (std::string err = s.Save(w); !err.empty()) lib::log::Print(err);
  lib::http::Redirect(w, r, "/", 303);
}

}  // namespace handlers
