// The request and response a handler sees: header fields, the request with its
// decoded path, query, form values, cookies and router variables, and a
// buffered response writer. Free of Boost.Beast, which stays in the server.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::http {

// Header fields in the order they were added; names compared without case.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, empty when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every value
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// One name=value pair of a form or query, decoded.
using FormValues = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;    // the request-target exactly as on the request line
  int version = 11;      // HTTP/1.x as ten times the number: 10 or 11
  std::string path;      // decoded path, "/..." (empty when the target has none)
  std::string rawQuery;  // query without "?", still encoded
  Header header;
  std::string body;
  std::string remoteAddr;                    // "ip:port" of the peer
  bool tls = false;                          // came over TLS (HTTPS)
  std::map<std::string, std::string> vars;  // path variables set by the router
  // Per-request values that handlers share (the session, for one).
  std::map<std::string, std::shared_ptr<void>> context;

  // The path variable name, empty when the route has none.
  std::string Var(const std::string& name) const;
  // The first value of a form field: URL-encoded body first, then the query.
  std::string FormValue(std::string_view name) const;
  // The first value of a field of the URL-encoded body only; never the query.
  std::string PostFormValue(std::string_view name) const;
  // Whether the URL-encoded body has a field of that name, even an empty one.
  bool HasPostFormValue(std::string_view name) const;
  // The peer's address without its port ("192.0.2.1", "::1"); whether it is
  // a loopback address, IsLoopbackAddress(RemoteIP()).
  std::string RemoteIP() const;
  // The value of the first cookie called name.
  std::optional<std::string> Cookie(std::string_view name) const;

 private:
  const FormValues& BodyForm() const;
  mutable std::optional<FormValues> body_;
  mutable std::optional<FormValues> form_;
};

class ResponseWriter {
 public:
  Header& header() { return header_; }
  // Sends the status with the header as it is now; later calls change nothing.
  void WriteHeader(int status);
  // Appends to the body; the first write fixes status 200 and, when no
  // Content-Type is set, one sniffed from the data.
  void Write(std::string_view data);
  // Like Write for bytes the caller is done with: taken over, not copied, when
  // they are the whole body.
  void WriteOwned(std::string data);
  // Like Write for bytes that outlive the response (built-in files): not copied.
  void WriteStatic(std::string_view data);

  bool wroteHeader() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  // The header as sent (the live one until WriteHeader).
  const Header& sentHeader() const { return status_ == 0 ? header_ : sent_; }
  std::string_view body() const;
  // Whether body() is bytes given to WriteStatic, which outlive the response.
  bool bodyIsStatic() const { return !static_.empty(); }

  // For wrappers that finish an answer after its handler: adds a field to
  // the header as sent, and replaces the body with an encoding of it,
  // labelled with that coding (Content-Encoding).
  void AddSentHeader(std::string_view name, std::string_view value);
  void ReplaceBody(std::string_view coding, std::string encoded);

 private:
  Header header_;
  Header sent_;
  int status_ = 0;
  std::string body_;
  std::string_view static_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The elements of a comma-separated header list, each trimmed of blanks;
// empty elements are left out, as a recipient ignores them.
std::vector<std::string_view> HeaderListElements(std::string_view list);

// Status line texts: "Not Found", "See Other"...
std::string_view StatusText(int status);
// A content type for data that has none: HTML, plain text or octet stream.
std::string_view SniffContentType(std::string_view data);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::time_t t);
// HTML text with & < > " ' escaped.
std::string HtmlEscape(std::string_view s);

// Sets Location and the status; GET and HEAD get a short HTML body as well.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);
// A plain-text error: the status and text followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);
// Sets Retry-After to wait rounded up to whole seconds, and gives those seconds.
int64_t SetRetryAfter(ResponseWriter& w, std::chrono::nanoseconds wait);
// 500 with "Internal Server Error: " and why (which the caller has logged),
// one line that no cache keeps.
void ServerError(ResponseWriter& w, std::string_view why);
// "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);

// Whether ip, an address as text ("127.0.0.2", "::1", "::ffff:127.0.0.1"),
// is on this machine's loopback: 127.0.0.0/8 or ::1, an IPv4-mapped IPv6
// address counted as its IPv4 address. Anything else, text that is no
// address included, is not.
bool IsLoopbackAddress(std::string_view ip);

}  // namespace lib::http
