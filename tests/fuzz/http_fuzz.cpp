// Fuzzes what a browser controls in a request head and body: the
// request-target, the Cookie, Range and Host headers, then the form body,
// through the Host check, the router (path cleaning, patterns, sub-router)
// and the static file handler. Checks that nothing crashes and that cleaned
// paths, host names and ranges keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/encoding.h"
#include "lib/http/host.h"
#include "lib/http/router.h"
#include "lib/http/static.h"
#include "lib/http/url.h"

namespace {

using namespace lib::http;

const Router& Console() {
  static const Router* rtr = [] {
    static const lib::embed::File files[] = {{"assets/css/a.css", "body{}", "0123456789abcdef0123",
                                              std::string_view("\x1f\x8b", 2)},
                                             {"assets/css/fonts/f.woff2", "wOF2"},
                                             {"assets/favicon.ico", "ico"}};
    auto* r = new Router;
    Router& sub = r->Sub("/");
    sub.Use([](Handler next) { return next; });
    Handler echo = [](ResponseWriter& w, Request& req) {
      w.header().Set("Content-Type", "text/html");
      w.Write(req.Var("id") + req.Var("fn") + req.body);
    };
    for (const char* p : {"/network", "/peer", "/peer/{id}", "/peer/{id}/{fn}.png",
                          "/peer/{id}/{fn}.conf", "/peer/{id}/file/{fn}"}) {
      sub.Handle(p, echo);
    }
    r->Handle("/", echo);
    r->Handle("/login", [](ResponseWriter& w, Request& req) { w.Write(req.FormValue("username")); });
    r->HandlePrefix("/", FileServer(lib::embed::Tree(files).Sub("assets")));
    return r;
  }();
  return *rtr;
}

// The next line of the input (without its line feed).
std::string_view Line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view target = Line(in), cookie = Line(in), range = Line(in), host = Line(in);

  auto name = HostName(host);
  if (name && IsHostName(*name)) Check(HostName(*name) == name);
  if (name) (void)LocalLinkName(*name);

  std::string clean = CleanPath(target);
  Check(clean.starts_with("/") && CleanPath(clean) == clean);
  Check(clean.find("//") == std::string::npos && clean.find("/../") == std::string::npos);

  auto r = ParseRange(range, in.size());
  if (r && r->first <= r->second) Check(r->second < in.size());

  auto t = ParseTarget(target);
  if (!t) return 0;
  Request req;
  req.method = "POST";
  req.target = std::string(target);
  req.path = t->path;
  req.rawQuery = t->rawQuery;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Cookie", cookie);
  req.header.Set("Range", range);
  req.header.Set("Accept-Encoding", range);
  req.header.Set("Host", host);
  if (!KnownHost(req, [](std::string_view n) { return n == "board.local" || n == "192.168.1.2"; })) return 0;
  req.body = std::string(in);
  (void)req.Cookie("user-session");
  ResponseWriter w;
  static const Handler served = GzipPages(Console().AsHandler(), 16);
  served(w, req);
  if (CleanPath(req.path) != req.path) {
    Check(w.status() == 301 && w.sentHeader().Get("Location").starts_with("/"));
    Check(!w.sentHeader().Get("Location").starts_with("//"));  // never to another host
  }
  return 0;
}
