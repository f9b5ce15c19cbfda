#include "access/session.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "config/settings.h"
#include "lib/fs/file.h"
#include "lib/http/cookie.h"
#include "lib/http/url.h"
#include "lib/log/log.h"
#include "lib/text/base64.h"
#include "lib/text/text.h"

namespace gate {

namespace json = boost::json;

namespace {

constexpr size_t kKeyBytes = 32;

// Cookie parts are URL-safe base64 without padding.
std::string B64(std::string_view bin) {
  return lib::text::Base64(bin, lib::text::Base64Alphabet::URLSafeNoPadding);
}

std::optional<std::string> UnB64(std::string_view text) {
  return lib::text::Base64Decode(text, lib::text::Base64Alphabet::URLSafeNoPadding);
}

// HMAC-SHA256 of the cookie's name, time stamp, lifetime and payload, and of
// the SHA-256 of what the session is bound to.
std::string Mac(std::string_view key, std::string_view binding, std::string_view stamp,
                std::string_view lifetime, std::string_view payload) {
  unsigned char bound[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(bound, reinterpret_cast<const unsigned char*>(binding.data()), binding.size());
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  std::string msg = std::string(kSessionName) + "|" + std::string(stamp) + "|" +
                    std::string(lifetime) + "|" + std::string(payload) + "|";
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  crypto_auth_hmacsha256_update(&st, bound, sizeof bound);
  std::string out(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string RandomKey() {
  std::string key(kKeyBytes, '\0');
  randombytes_buf(key.data(), key.size());
  return key;
}

// The request's cached session slot.
constexpr const char* kContextKey = "gate.session";

// What the account's sessions are bound to now; empty when the file cannot
// be read (no cookie is bound to that).
std::string CurrentBinding() {
  auto account = config::ReadAccount();
  return account ? SessionBinding(*account) : std::string();
}

Session Load(const lib::http::Request& r, std::string binding) {
  Session s;
  s.secure = r.tls;
  s.binding = std::move(binding);
  auto cookie = r.Cookie(kSessionName);
  if (!cookie) return s;
  auto values = DecodeSessionValue(SessionKey(), s.binding, *cookie, std::time(nullptr));
  if (values) {
    s.values = std::move(*values);
  } else {
    s.error = values.error().reason;
  }
  return s;
}

}  // namespace

std::string SessionBinding(const config::Account& account) {
  if (account.TotpSecret.empty()) return account.Password;
  return account.Password + "\ntotp " + account.TotpSecret;
}

lib::Result<std::string> EncodeSessionValue(std::string_view key, std::string_view binding,
                                                           const json::object& values,
                                                           int64_t unixNow, int lifetime) {
  if (sodium_init() < 0) return lib::Fail("session: no crypto library");
  if (lifetime <= 0 || lifetime > kSessionMaxStamp) return lib::Fail("session: bad lifetime");
  std::string payload = B64(json::serialize(values));
  std::string stamp = std::to_string(unixNow);
  std::string life = std::to_string(lifetime);
  std::string value = payload + "." + stamp + "." + life + "." + B64(Mac(key, binding, stamp, life, payload));
  if (value.size() >= kMaxCookieValue) {
    return lib::Fail("session: the value is too long (" + std::to_string(value.size()) + " bytes)");
  }
  return value;
}

namespace {

std::optional<int64_t> Number(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The four dot-separated parts of a cookie value; empty when it has not four.
std::vector<std::string_view> Parts(std::string_view value) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = value.find('.', start);
    parts.push_back(value.substr(start, dot - start));
    if (dot == std::string_view::npos || parts.size() > 4) break;
    start = dot + 1;
  }
  if (parts.size() != 4) parts.clear();
  return parts;
}

}  // namespace

lib::Result<json::object> DecodeSessionValue(std::string_view key,
                                                             std::string_view binding,
                                                             std::string_view value,
                                                             int64_t unixNow) {
  const std::unexpected<lib::Error> invalid = lib::Fail("session: the value is not valid");
  if (sodium_init() < 0 || value.size() >= kMaxCookieValue) return invalid;
  auto parts = Parts(value);
  if (parts.empty()) return invalid;
  auto [payload, stamp, life, macText] = std::tie(parts[0], parts[1], parts[2], parts[3]);
  auto mac = UnB64(macText);
  std::string want = Mac(key, binding, stamp, life, payload);
  if (!mac || mac->size() != want.size() ||
      sodium_memcmp(mac->data(), want.data(), want.size()) != 0) {
    return invalid;
  }
  auto t = Number(stamp);
  auto lifetime = Number(life);
  if (!t || !lifetime || *lifetime <= 0 || *lifetime > kSessionMaxStamp) return invalid;
  if (*t > unixNow) return lib::Fail("session: the value is stamped in the future");
  if (unixNow - *t > *lifetime) return lib::Fail("session: the value has expired");
  auto text = UnB64(payload);
  if (!text) return invalid;
  boost::system::error_code jec;
  json::value v = json::parse(*text, jec);
  if (jec || !v.is_object()) return invalid;
  return std::move(v.as_object());
}

lib::Result<void> Session::Save(lib::http::ResponseWriter& w) const {
  lib::http::Cookie c;
  c.name = std::string(kSessionName);
  c.path = "/";
  c.httpOnly = true;
  c.secure = secure;
  c.sameSite = "Strict";
  c.maxAge = maxAge;
  if (maxAge < 0) {
    c.expires = 1;  // 1970: the browser drops the cookie at once
  } else {
    std::time_t now = std::time(nullptr);
    auto value = EncodeSessionValue(SessionKey(), binding, values, now, maxAge > 0 ? maxAge : kSessionMaxAge);
    if (!value) return lib::Fail(value.error());
    c.value = std::move(*value);
    if (maxAge > 0) c.expires = now + maxAge;
  }
  lib::http::SetCookie(w, c);
  return {};
}

lib::Result<void> Session::SaveReplacing(lib::http::ResponseWriter& w) const {
  std::string session = std::string(kSessionName) + "=";
  std::vector<std::string> others;
  for (std::string_view line : w.header().Values("Set-Cookie")) {
    if (!line.starts_with(session)) others.emplace_back(line);
  }
  w.header().Del("Set-Cookie");
  for (const std::string& line : others) w.header().Add("Set-Cookie", line);
  return Save(w);
}

namespace {

// The request's session slot, filled with s when given; a refused cookie is
// logged on every call.
Session& Slot(lib::http::Request& r, std::optional<Session> s) {
  auto& slot = r.context[kContextKey];
  if (s) slot = std::make_shared<Session>(std::move(*s));
  if (!slot) slot = std::make_shared<Session>(Load(r, CurrentBinding()));
  Session& cached = *std::static_pointer_cast<Session>(slot);
  if (!cached.error.empty()) lib::log::Print(cached.error);
  return cached;
}

}  // namespace

Session& GetSession(lib::http::Request& r) { return Slot(r, std::nullopt); }

json::value AuthValue(const Auth& a) {
  return json::object{{"Username", a.Username}, {"IsAuth", a.IsAuth}, {"IsAdmin", a.IsAdmin}};
}

std::optional<Auth> AuthFrom(const json::value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  const json::object& o = v->as_object();
  const json::value* name = o.if_contains("Username");
  const json::value* isAuth = o.if_contains("IsAuth");
  const json::value* isAdmin = o.if_contains("IsAdmin");
  if (o.size() != 3 || !name || !name->is_string() || !isAuth || !isAuth->is_bool() || !isAdmin ||
      !isAdmin->is_bool()) {
    return std::nullopt;
  }
  return Auth{std::string(name->as_string()), isAuth->as_bool(), isAdmin->as_bool()};
}

Auth GetAuth(lib::http::Request& r) {
  return AuthFrom(GetSession(r).values.if_contains("Auth")).value_or(Auth{});
}

bool IsAdministrator(const Auth& auth, const config::Account& account) {
  return auth.IsAuth && !account.Username.empty() && !account.Password.empty() && auth.Username == account.Username;
}

bool HasAdministratorSession(const lib::http::Request& r) {
  auto cookie = r.Cookie(kSessionName);
  if (!cookie) return false;
  auto account = config::ReadAccount();
  if (!account) return false;
  auto values = DecodeSessionValue(SessionKey(), SessionBinding(*account), *cookie, std::time(nullptr));
  if (!values) return false;
  auto auth = AuthFrom(values->if_contains("Auth"));
  return auth && IsAdministrator(*auth, *account);
}

namespace {

// The request's own path and query, when its target is one on this site;
// an absolute-form target gives its path, never its host.
std::string LocalTarget(const lib::http::Request& r) {
  const std::string& t = r.target;
  return lib::http::IsLocalPath(t) ? t : lib::http::PathWithQuery(r.path.empty() ? "/" : r.path, r.rawQuery);
}

void SaveLogged(const Session& s, lib::http::ResponseWriter& w) {
  if (auto saved = s.Save(w); !saved) lib::log::Print(saved.error().reason);
}

// The page asked for, kept for the login in a cookie of its own: a request
// refused because another site's link or form came without the session
// cookie (which is SameSite=Strict) must never overwrite that cookie.
void RememberTarget(const lib::http::Request& r, lib::http::ResponseWriter& w) {
  std::string value = lib::text::QueryEscape(LocalTarget(r));
  if (value.size() > kMaxReturnValue) return;  // too long to keep: login lands on "/"
  lib::http::Cookie c{.name = std::string(kReturnName), .value = std::move(value), .path = "/",
                      .maxAge = kSessionMaxAge, .secure = r.tls, .httpOnly = true, .sameSite = "Strict"};
  lib::http::SetCookie(w, c);
}

}  // namespace

lib::http::Handler Protect(lib::http::Handler next) {
  return [next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    auto account = config::ReadAccount();
    if (!account) return lib::http::ServerError(w, account.error().reason);
    // Loaded here against the password the file holds now, whatever read the
    // cookie before (the body limit, from the header alone).
    Session& s = Slot(r, Load(r, SessionBinding(*account)));
    auto auth = AuthFrom(s.values.if_contains("Auth"));
    if (auth && IsAdministrator(*auth, *account)) {
      SaveLogged(s, w);
      return next(w, r);
    }
    // A cookie that came and opens nothing is dropped; none that came is touched.
    if (r.Cookie(kSessionName)) {
      s.values["Auth"] = AuthValue(Auth{});
      s.maxAge = -1;
      SaveLogged(s, w);
    }
    RememberTarget(r, w);
    lib::http::Redirect(w, r, "/login", 303);
  };
}

std::string TakeReturnTarget(const lib::http::Request& r, lib::http::ResponseWriter& w) {
  auto value = r.Cookie(kReturnName);
  if (!value) return {};
  lib::http::Cookie gone{.name = std::string(kReturnName), .path = "/", .maxAge = -1, .expires = 1,
                         .secure = r.tls, .httpOnly = true, .sameSite = "Strict"};
  lib::http::SetCookie(w, gone);
  std::string target = lib::http::FirstValue(lib::http::ParseQuery("t=" + *value), "t");
  return lib::http::IsLocalPath(target) ? target : std::string();  // never to another host
}

namespace {

std::string KeyPath() {
  return lib::fs::Folder(config::ConfigFile) + "/tarnvel-session.key";
}

// The key in memory, replaced whole at logout.
struct KeyHolder {
  std::mutex mutex;
  std::string key;
  bool loaded = false;
};

KeyHolder& Holder() {
  static KeyHolder h;
  return h;
}

// Largest key file read: a key is 32 bytes; a larger file than this is no key.
constexpr size_t kMaxKeyFile = 4096;

// The key in the regular file at path; missing when there is none at all.
std::expected<std::string, lib::fs::FileError> ReadKeyFile(const std::string& path) {
  auto file = lib::fs::RegularFile::Open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  (void)config::NarrowToOwner(*file, path);
  auto text = file->Read(kMaxKeyFile);
  if (!text) return text;
  if (text->size() < kKeyBytes) return std::unexpected(lib::fs::FileError{false, "too short"});
  return text->substr(0, 256);
}

// One rotation at a time, so that the key in the file and the one in memory
// are the same key; taken before the key's own lock, never inside it.
std::mutex& RotationMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string LoadSessionKey(const std::string& path) {
  if (sodium_init() < 0) {
    lib::log::Print("session key: no crypto library; using a key for this run only");
    return RandomKey();
  }
  for (const std::string& left : lib::fs::RemoveLeftoverTemps(path)) {
    lib::log::Print("Removed " + left + ", left by an interrupted save");
  }
  auto key = ReadKeyFile(path);
  if (key) return *key;
  if (!key.error().missing) {
    lib::log::Printf("session key {}: {}; using a key for this run only", path, key.error().reason);
    return RandomKey();
  }
  std::string made = RandomKey();
  if (auto saved = lib::fs::ReplaceFile(path, made, 0600); !saved) {
    lib::log::Printf("session key {}; using a key for this run only", saved.error().reason);
  }
  return made;
}

std::string SessionKey() {
  KeyHolder& h = Holder();
  std::lock_guard lock(h.mutex);
  if (!h.loaded) {
    h.key = LoadSessionKey(KeyPath());
    h.loaded = true;
  }
  return h.key;
}

lib::Result<void> RotateSessionKey() {
  std::lock_guard turn(RotationMutex());
  std::string key = RandomKey();
  // Made durable first, outside the key's lock: requests go on with the old
  // key while a slow card writes, and a key that cannot be saved never counts.
  if (auto saved = lib::fs::ReplaceFile(KeyPath(), key, 0600); !saved) {
    lib::log::Printf("session key {}; the key stays as it was", saved.error().reason);
    return saved;
  }
  KeyHolder& h = Holder();
  std::lock_guard lock(h.mutex);
  h.key = std::move(key);
  h.loaded = true;
  return {};
}

}  // namespace gate
