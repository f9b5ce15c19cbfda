/*
 * Keeps a request's session in a signed cookie and guards pages with it. A cookie value is
 * payload, time stamp and signature joined by dots; reading checks the signature before it trusts
 * the stamp or parses the JSON. The session is loaded on first use and cached in the request, so
 * the guard and the page handler work on the same object. Changes reach the browser only through a
 * save, which must come before the body. The signing key is loaded once per process.
 */
#include "utils/session.h"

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

#include "config/settings.h"
#include "lib/http/cookie.h"
#include "lib/log/log.h"

namespace utils {

namespace json = boost::json;

namespace {

constexpr size_t kKeyBytes = 32;

std::string B64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts a closing zero byte, which is cut off here.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// With no end pointer given, decoding fails unless the whole text is valid, so trailing junk is
// refused. The decoded bytes never outnumber the characters, so the buffer is large enough.
std::optional<std::string> UnB64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// HMAC-SHA256 of the cookie's name, time stamp and payload.
std::string Mac(std::string_view key, std::string_view stamp, std::string_view payload) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  // Signing the stamp together with the payload means neither can be changed or swapped between
  // cookies alone. The name ties the signature to this cookie.
  std::string msg = std::string(kSessionName) + "|" + std::string(stamp) + "|" + std::string(payload);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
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
constexpr const char* kContextKey = "utils.session";

// A missing cookie is an ordinary empty session; only a refused one leaves an error text.
Session Load(const lib::http::Request& r) {
  Session s;
  auto cookie = r.Cookie(kSessionName);
  if (!cookie) return s;
  auto values = DecodeSessionValue(SessionKey(), *cookie, std::time(nullptr));
  if (values) {
    s.values = std::move(*values);
  } else {
    s.error = values.error();
  }
  return s;
}

}  // namespace

std::expected<std::string, std::string> EncodeSessionValue(std::string_view key,
                                                           const json::object& values,
                                                           int64_t unixNow) {
  if (sodium_init() < 0) return std::unexpected("session: no crypto library");
  std::string payload = B64(json::serialize(values));
  std::string stamp = std::to_string(unixNow);
  std::string value = payload + "." + stamp + "." + B64(Mac(key, stamp, payload));
  // Decoding refuses the same length, so a value that passes here is not rejected later for its
  // size.
  if (value.size() >= kMaxCookieValue) {
    return std::unexpected("session: the value is too long (" + std::to_string(value.size()) + " bytes)");
  }
  return value;
}

std::expected<json::object, std::string> DecodeSessionValue(std::string_view key,
                                                             std::string_view value,
                                                             int64_t unixNow) {
  const std::unexpected<std::string> invalid("session: the value is not valid");
  if (sodium_init() < 0 || value.size() >= kMaxCookieValue) return invalid;
  size_t dot1 = value.find('.');
  // Searching from npos finds nothing, so the one check below covers both missing dots. In
  // "abc.17.xyz" the dots are at 3 and 6, giving payload "abc" and stamp "17".
  size_t dot2 = value.find('.', dot1 == std::string_view::npos ? dot1 : dot1 + 1);
  if (dot2 == std::string_view::npos) return invalid;
  std::string_view payload = value.substr(0, dot1);
  std::string_view stamp = value.substr(dot1 + 1, dot2 - dot1 - 1);
  auto mac = UnB64(value.substr(dot2 + 1));
  std::string want = Mac(key, stamp, payload);
  // Sizes must match first, because the comparison reads want.size() bytes from both sides. It
  // takes the same time wherever the bytes differ.
  if (!mac || mac->size() != want.size() ||
      sodium_memcmp(mac->data(), want.data(), want.size()) != 0) {
    return invalid;
  }
  int64_t t = 0;
  auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), t);
  // The number must fill the whole stamp: "12x" parses as 12 but stops early and is refused.
  if (ec != std::errc() || end != stamp.data() + stamp.size()) return invalid;
  // A value exactly 2592000 seconds old still passes; one second more and it has expired.
  if (t < unixNow - kSessionMaxStamp) return std::unexpected("session: the value has expired");
  auto text = UnB64(payload);
  if (!text) return invalid;
  boost::system::error_code jec;
  json::value v = json::parse(*text, jec);
  if (jec || !v.is_object()) return invalid;
  return std::move(v.as_object());
}

// A negative maxAge sends an empty, expired cookie without needing the key; zero sets no expiry
// date. When encoding fails, no header is set and the browser keeps what it had.
std::string Session::Save(lib::http::ResponseWriter& w) const {
  lib::http::Cookie c;
  c.name = std::string(kSessionName);
  c.path = "/";
  c.httpOnly = true;
  c.maxAge = maxAge;
  if (maxAge < 0) {
    c.expires = 1;  // 1970: the browser drops the cookie at once
  } else {
    std::time_t now = std::time(nullptr);
    auto value = EncodeSessionValue(SessionKey(), values, now);
    if (!value) return value.error();
    c.value = std::move(*value);
    if (maxAge > 0) c.expires = now + maxAge;
  }
  lib::http::SetCookie(w, c);
  return {};
}

// The request's context owns the session, so the reference stays good while that slot does, and
// changes made through it are seen by later calls for the same request.
Session& GetSession(lib::http::Request& r) {
  auto& slot = r.context[kContextKey];
  if (!slot) slot = std::make_shared<Session>(Load(r));
  Session& s = *std::static_pointer_cast<Session>(slot);
  if (!s.error.empty()) lib::log::Print(s.error);
  return s;
}

json::value AuthValue(const Auth& a) {
  return json::object{{"Username", a.Username}, {"IsAuth", a.IsAuth}, {"IsAdmin", a.IsAdmin}};
}

// All or nothing: a missing member, a wrong type or a fourth member gives nullopt, never a
// half-filled record.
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

lib::http::Handler Protect(lib::http::Handler next) {
  return [next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    Session& s = GetSession(r);
    auto auth = AuthFrom(s.values.if_contains("Auth"));
    if (!auth) {
      auth = Auth{};
      s.values["Auth"] = AuthValue(*auth);
    }
    if (auth->IsAuth) {
      // Saving before the handler runs gives the cookie a new stamp while headers can still be
      // set. A failed save is only logged and the page is still served.
      if (std::string err = s.Save(w); !err.empty()) lib::log::Print(err);
      return next(w, r);
    }
    // The target goes into the session before the save, or the cookie sent with the redirect would
    // lack it.
    s.values["ReturnURI"] = r.target;
    if (std::string err = s.Save(w); !err.empty()) lib::log::Print(err);
    lib::http::Redirect(w, r, "/login", 303);
  };
}

std::string LoadSessionKey(const std::string& path) {
  if (sodium_init() < 0) {
    lib::log::Print("session key: no crypto library; using a key for this run only");
    return RandomKey();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // The bytes read are the key as they stand, at most 256 of them, so a longer file counts only
    // by its beginning.
    if (n >= static_cast<ssize_t>(kKeyBytes)) return std::string(buf, static_cast<size_t>(n));
    lib::log::Printf("session key {}: too short or unreadable; using a key for this run only", path);
    return RandomKey();
  }
  // Kept at once, because later calls may overwrite errno.
  int openErr = errno;
  std::string key = RandomKey();
  // Only a missing file is created; one that exists but cannot be opened is left alone. O_EXCL
  // makes this fail if another process creates the file in between, instead of overwriting its
  // key.
  if (openErr == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    openErr = errno;
  }
  if (fd < 0) {
    lib::log::Printf("session key {}: {}; using a key for this run only", path, std::strerror(openErr));
    return key;
  }
  bool saved = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  // The call stands left of &&, so the sync, and the close below, run even after a failed write.
  saved = ::fsync(fd) == 0 && saved;
  saved = ::close(fd) == 0 && saved;
  // A partly written file is removed, as the next start would otherwise find a key that is too
  // short.
  if (!saved) {
    lib::log::Printf("session key {}: cannot write it; using a key for this run only", path);
    ::unlink(path.c_str());
  }
  return key;
}

// The first call fixes the key for the life of the process, so the configuration path must be set
// before it. A path without a slash means the current directory.
const std::string& SessionKey() {
  static const std::string key = [] {
    const std::string& file = config::ConfigFile;
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
    return LoadSessionKey(dir + "/tarnvel-session.key");
  }();
  return key;
}

}  // namespace utils
