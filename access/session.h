// Sessions and the access guard. Whether a browser is logged in lives only in
// its signed "user-session" cookie: the named values of the session as JSON,
// stamped with the time of saving and the lifetime it was issued with, and
// signed with HMAC-SHA256 under a key of this installation (32 random bytes in
// a 0600 file beside the configuration file, made at first start). The MAC
// also covers a digest of the account's password hash and, while one is
// enrolled, of its second factor's secret (SessionBinding), so a new password
// (the command line, a restore) or a second factor turned on or off ends
// every cookie issued before it; the payload is readable, so it never holds
// either. The server enforces the
// lifetime itself; a value past it, stamped in the future or altered in any
// way counts as no session. Logout makes a new key, which ends every cookie
// issued before it, also across restarts. The cookie is SameSite=Strict:
// another site's page never sends it.
#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "config/config.h"
#include "lib/http/message.h"

namespace gate {

inline constexpr std::string_view kSessionName = "user-session";
inline constexpr int kSessionMaxAge = 600;             // cookie lifetime, seconds
inline constexpr int64_t kSessionMaxStamp = 2592000;   // oldest accepted value: 30 days
inline constexpr size_t kMaxCookieValue = 4096;        // longer values are not saved
inline constexpr std::string_view kReturnName = "return-to";  // the page asked for before login
inline constexpr size_t kMaxReturnValue = 2048;

// Who the browser is; the zero value means not logged in.
struct Auth {
  std::string Username;
  bool IsAuth = false;
  bool IsAdmin = false;
  friend bool operator==(const Auth&, const Auth&) = default;
};

// One request's session: its values and its own copy of the cookie settings.
struct Session {
  boost::json::object values;
  int maxAge = kSessionMaxAge;  // seconds; negative deletes the cookie on save
  std::string error;            // why the request's cookie was refused, if it was
  bool secure = false;          // the request came over HTTPS: the cookie is Secure
  // What the cookie is checked and signed against (SessionBinding): the
  // account's at the time the session was loaded.
  std::string binding;

  // Writes the whole session into the response's Set-Cookie header; must run
  // before the body is written.
  lib::Result<void> Save(lib::http::ResponseWriter& w) const;
  // The same, in place of any session cookie w was given before (the
  // guard's refresh, bound to what the handler has since changed).
  lib::Result<void> SaveReplacing(lib::http::ResponseWriter& w) const;
};

// What a session of account is bound to: its password hash, and its second
// factor's secret while one is enrolled.
std::string SessionBinding(const config::Account& account);

// The request's session, loaded once per request (the guard loads it itself)
// and checked against the account's password hash; a refused cookie is
// logged (on every call) and gives an empty session.
Session& GetSession(lib::http::Request& r);
// Whether the request's cookie is a live login of the configured
// administrator, checked as the guard checks it, from the request's header
// alone: nothing is answered, refreshed or logged. False when the
// configuration cannot be read.
bool HasAdministratorSession(const lib::http::Request& r);
// The Auth under "Auth" in the request's session; the zero Auth when there is
// none or the value is not an Auth record.
Auth GetAuth(lib::http::Request& r);
// Auth as a session value, and back (nullopt when v is not an Auth record).
boost::json::value AuthValue(const Auth& a);
std::optional<Auth> AuthFrom(const boost::json::value* v);

// The guard of console pages: a request logged in as the configured
// administrator gets its cookie refreshed and goes on to next; any other has
// its path on this site remembered in the "return-to" cookie and is sent to
// /login. A session cookie that came and opens nothing is deleted; a request
// that came without one (another site's link) leaves the browser's alone. A
// configuration file that cannot be read is answered with 500.
lib::http::Handler Protect(lib::http::Handler next);
// The page the guard remembered, a path on this site or empty; the cookie
// that held it is deleted in w.
std::string TakeReturnTarget(const lib::http::Request& r, lib::http::ResponseWriter& w);

// The cookie value for values, signed with key and bound to binding at
// unixNow, valid for lifetime seconds (at most 30 days); fails when it would
// be kMaxCookieValue bytes or longer.
lib::Result<std::string> EncodeSessionValue(std::string_view key, std::string_view binding,
                                                           const boost::json::object& values,
                                                           int64_t unixNow, int lifetime);
// The values of a cookie value, checked against key and binding, its
// stamp (not after unixNow) and the lifetime it was issued with.
lib::Result<boost::json::object> DecodeSessionValue(std::string_view key,
                                                                   std::string_view binding,
                                                                   std::string_view value,
                                                                   int64_t unixNow);

// The signing key in path: read when it is a regular file (a link to one is
// followed) of at least 32 bytes (narrowed to 0600 first when open to
// others), made (32 random bytes, mode 0600) when nothing is at path. On any
// other outcome a random key for this process only is used and the reason
// logged; a file that is short, unreadable, too large, not a regular file or
// a link to nothing is never replaced.
std::string LoadSessionKey(const std::string& path);
// The process's key: loaded once, from the file beside the configuration file.
std::string SessionKey();
// Replaces the key, in its file and then in memory, so that no cookie issued
// before counts any more, now or after a restart. When the new key cannot be
// written the old one stays, in the file and in memory, and the failure is
// logged and returned.
lib::Result<void> RotateSessionKey();

// Whether auth is a login of account.
bool IsAdministrator(const Auth& auth, const config::Account& account);

}  // namespace gate
