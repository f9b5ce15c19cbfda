/*
 * Implements the header list, the request's lazily parsed form data and the buffered response. A
 * handler fills the live header; the first WriteHeader or write fixes the status and copies that
 * header into sent_, after which changes to the live one no longer count. The body lives either in
 * body_, which is owned, or in static_, a view of outside bytes, and at most one of them is
 * non-empty. Helpers such as Redirect and Error therefore set their fields before WriteHeader.
 * Wrappers that run after the handler edit the copy through AddSentHeader and ReplaceBody.
 */
#include "lib/http/message.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "lib/http/url.h"
#include "lib/text/text.h"

namespace lib::http {

// The view points into the stored field and holds only until the header is changed.
std::string_view Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (lib::text::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (lib::text::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return lib::text::EqualFoldASCII(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  // Del runs before Add copies its arguments, so name and value must not be views into this
  // header. A replaced field moves to the end of the list.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return lib::text::EqualFoldASCII(f.first, name); });
}

std::string Request::Var(const std::string& name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

const FormValues& Request::BodyForm() const {
  // Parsed once and kept, even when the result is empty; later changes to method, header or body
  // are not noticed.
  if (!body_) {
    body_.emplace();
    bool hasBody = method == "POST" || method == "PUT" || method == "PATCH";
    std::string_view type = header.Get("Content-Type");
    type = lib::text::TrimBlanks(type.substr(0, type.find(';')));
    if (hasBody && lib::text::EqualFoldASCII(type, "application/x-www-form-urlencoded")) *body_ = ParseQuery(body);
  }
  return *body_;
}

std::string Request::FormValue(std::string_view name) const {
  if (!form_) {
    // A copy, so that adding the query leaves body_ with body fields alone, as PostFormValue
    // needs. Body pairs come first and win in FirstValue.
    form_ = BodyForm();
    FormValues query = ParseQuery(rawQuery);
    form_->insert(form_->end(), query.begin(), query.end());
  }
  return FirstValue(*form_, name);
}

std::string Request::PostFormValue(std::string_view name) const {
  return FirstValue(BodyForm(), name);
}

bool Request::HasPostFormValue(std::string_view name) const {
  for (const auto& [key, value] : BodyForm()) {
    if (key == name) return true;
  }
  return false;
}

std::string Request::RemoteIP() const {
  size_t colon = remoteAddr.rfind(':');
  if (colon == std::string::npos) return remoteAddr;
  std::string ip = remoteAddr.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return ip;
}

bool IsLoopbackAddress(std::string_view ip) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : header.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = lib::text::TrimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      // Cookie names are compared with case, unlike header names. The first '=' splits, so "a=b=c"
      // gives "b=c".
      if (eq == std::string_view::npos || lib::text::TrimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = lib::text::TrimBlanks(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // The snapshot that is sent. A second call returns above, so the first status wins.
  sent_ = header_;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) {
    // Must happen before WriteHeader copies the header, or the sniffed type would not be sent.
    if (!header_.Has("Content-Type")) header_.Set("Content-Type", SniffContentType(data));
    WriteHeader(200);
  }
  // Static bytes cannot be appended to, so they are copied into body_ first. static_ is then
  // cleared because body() prefers it.
  if (!static_.empty()) {
    body_.assign(static_);
    static_ = {};
  }
  body_.append(data);
}

void ResponseWriter::WriteOwned(std::string data) {
  // Before the status is fixed, Write has to sniff the type and set 200, so the string is taken
  // over only after WriteHeader.
  if (status_ != 0 && static_.empty() && body_.empty()) {
    body_ = std::move(data);
    return;
  }
  Write(data);
}

void ResponseWriter::WriteStatic(std::string_view data) {
  if (!body_.empty() || !static_.empty()) return Write(data);
  if (status_ == 0 && !header_.Has("Content-Type")) {
    header_.Set("Content-Type", SniffContentType(data));
  }
  // Does nothing when a status is already fixed, so a 404 page can be static too.
  WriteHeader(200);
  static_ = data;
}

std::string_view ResponseWriter::body() const {
  return static_.empty() ? std::string_view(body_) : static_;
}

void ResponseWriter::AddSentHeader(std::string_view name, std::string_view value) {
  (status_ == 0 ? header_ : sent_).Add(name, value);
}

void ResponseWriter::ReplaceBody(std::string_view coding, std::string encoded) {
  // Makes sure sent_ holds the snapshot before it is edited; a status already fixed stays.
  WriteHeader(status());
  sent_.Set("Content-Encoding", coding);
  static_ = {};
  body_ = std::move(encoded);
}

std::vector<std::string_view> HeaderListElements(std::string_view list) {
  return lib::text::ListItems(list, lib::text::TrimBlanks);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string_view SniffContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t i = head.find_first_not_of(" \t\r\n\f");
  if (i != std::string_view::npos && head[i] == '<') {
    // 14 bytes is the length of "<!doctype html", the longest tag in the list.
    std::string lower = lib::text::LowerASCII(std::string(head.substr(i, 14)));
    for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<!--", "<p", "<a ",
                                 "<div", "<br", "<table", "<pre", "<h1"}) {
      if (lower.starts_with(tag)) return "text/html; charset=utf-8";
    }
  }
  for (char c : head) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 counts as text, and so does empty data. Escape (0x1b) is
    // allowed for terminal colour codes.
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Spelled out here because strftime would follow the locale, while HTTP dates are in English.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  w.header().Set("Location", url);
  bool page = r.method == "GET" || r.method == "HEAD";
  if (page) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (page) w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(url), StatusText(status)));
}

int64_t SetRetryAfter(ResponseWriter& w, std::chrono::nanoseconds wait) {
  // Rounds up, 1.2 s to 2, so that a client does not come back before the wait is over.
  int64_t seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  w.header().Set("Retry-After", std::to_string(seconds));
  return seconds;
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  // A length set for the intended body would not match the error text. If the status was already
  // fixed, these header changes have no effect and the text is appended to the body.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void ServerError(ResponseWriter& w, std::string_view why) {
  w.header().Set("Cache-Control", "no-store");
  Error(w, "Internal Server Error: " + std::string(why), 500);
}

void NotFound(ResponseWriter& w, const Request&) { Error(w, "404 page not found", 404); }

}  // namespace lib::http
