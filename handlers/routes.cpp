// The route table and the web server: every request must name this console in
// its Host, every request that could change state must come from a page of
// this console, and every page answer carries the browser protections (no
// framing, no sniffing, a content policy, no caching). The same router serves
// plain HTTP and, while it is on, HTTPS (internal/https/listener.h). A
// request's body is bounded by its route and its session, decided from its
// header before the body is read: only the administrator's uploads on the
// server page may be large.
#include <cstdio>

#include "access/session.h"
#include "access/share_links.h"
#include "config/config.h"
#include "config/settings.h"
#include "handlers/console_names.h"
#include "handlers/handlers.h"
#include "handlers/mode/mode_routes.h"
#include "handlers/share_link.h"
#include "internal/https/listener.h"
#include "internal/wgconf/wg_quick.h"
#include "lib/http/encoding.h"
#include "lib/http/host.h"
#include "lib/http/origin.h"
#include "lib/http/server.h"
#include "lib/http/static.h"
#include "lib/http/tls.h"
#include "lib/log/log.h"

namespace handlers {

lib::embed::Tree AssetsFs;
lib::embed::Tree TemplateFs;
std::string AssetVersion;

void PublishTrees() {
  AssetsFs = lib::embed::Tree(embedded::Assets());
  TemplateFs = lib::embed::Tree(embedded::Templates());
  AssetVersion = lib::http::ContentVersion(AssetsFs.Sub("assets"));
}

namespace {

// "https://fonts.example" of "https://fonts.example/css?family=x"; empty for an empty URL.
std::string Origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, url.find('/', scheme + 3)));
}

std::string WithOrigin(std::string directive, std::string_view url) {
  if (!url.empty()) directive += " " + Origin(url);
  return directive;
}

}  // namespace

const std::string& ContentSecurityPolicy() {
  static const std::string policy =
      "default-src 'self'; script-src 'self'; " + WithOrigin("style-src 'self'", config::FontCSSURL) +
      "; " + WithOrigin("font-src 'self'", config::FontFilesURL) +
      "; img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
      "form-action 'self'; frame-ancestors 'none'";
  return policy;
}

lib::http::Handler PageHeaders(lib::http::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    lib::http::Header& h = w.header();
    h.Set("X-Frame-Options", "DENY");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "same-origin");
    h.Set("Content-Security-Policy", ContentSecurityPolicy());
    h.Set("Cache-Control", "no-store");
    next(w, r);
  };
}

namespace {

// The routes that take a file from the server page, with the largest body
// each may carry: the largest file it accepts and room for the form around it.
struct UploadRoute {
  std::string_view path;
  void (*handler)(ResponseWriter&, Request&);
  size_t bodyLimit;
};
constexpr size_t kFormRoom = 64 * 1024;
constexpr UploadRoute kUploadRoutes[] = {
    {"/server/restore", ServerRestore, config::kMaxConfigBytes + kFormRoom},
    {"/server/import", ServerImport, wgconf::kMaxWgQuickBytes + kFormRoom},
};

}  // namespace

size_t BodyLimitOf(Request& r) {
  if (r.method != "POST") return kFormBodyLimit;
  for (const UploadRoute& u : kUploadRoutes) {
    if (r.path == u.path) return gate::HasAdministratorSession(r) ? u.bodyLimit : kFormBodyLimit;
  }
  return kFormBodyLimit;
}

lib::http::ServerOptions ConsoleServerOptions() {
  lib::http::ServerOptions o;
  o.bodyLimit = kFormBodyLimit;
  o.bodyLimitOf = BodyLimitOf;
  return o;
}

void AuthRoutes(lib::http::Router& rtr) {
  lib::http::Router& guarded = rtr.Sub("/");
  guarded.Use(PageHeaders);
  guarded.Use(gate::Protect);
  guarded.Handle("/network", Network);
  guarded.Handle("/wgstatus", WgStatus);
  guarded.Handle("/wglog", WgLog);
  guarded.Handle("/readme", Readme);
  guarded.Handle("/server", Server);
  guarded.Handle("/server/backup", ServerBackup);
  for (const UploadRoute& u : kUploadRoutes) guarded.Handle(u.path, u.handler);
  guarded.Handle("/server/https", ServerHttps);
  guarded.Handle("/server/2fa", ServerTwoFactor);
  guarded.Handle("/server/metrics", ServerMetrics);
  guarded.Handle("/server/takeover", ServerTakeover);
  guarded.Handle("/peer", Peer);
  guarded.Handle("/peer/{id}", Peer);
  guarded.Handle("/peer/{id}/share", PeerShare);
  guarded.Handle("/peer/{id}/{fn}.png", PeerDownloadQR);
  guarded.Handle("/peer/{id}/{fn}.conf", PeerDownloadConfigFile);
  guarded.Handle("/peer/{id}/file/{fn}", PeerDownloadConfigFile);
  guarded.Handle("/check", Check);
}

void AppRoutes(lib::http::Router& rtr) {
  rtr.Handle("/", PageHeaders(Index));
  rtr.Handle("/login", PageHeaders(Login));
  rtr.Handle("/logout", PageHeaders(Logout));
  rtr.Handle("/initialize", PageHeaders(Initialize));
  // Not a page: its token, not a session, opens it; no page headers.
  rtr.Handle("/metrics", Metrics);
  // A peer's profile through a link, without a login.
  rtr.Handle("/share/{token}", ShareHeaders(ShareOpen));
  rtr.Handle("/share/{token}/{fn}.png", ShareHeaders(ShareQR));
  rtr.Handle("/share/{token}/{fn}.conf", ShareHeaders(ShareProfile));
}

void Routes(lib::http::Router& rtr) {
  AuthRoutes(rtr);
  AppRoutes(rtr);
  ModeRoutes(rtr);
  rtr.HandlePrefix("/", lib::http::FileServer(AssetsFs.Sub("assets")));
}

namespace {

// Built once, at first use, and read by every listener's threads until the
// process ends.
const lib::http::Router& ConsoleRouter() {
  static const lib::http::Router* rtr = [] {
    auto* r = new lib::http::Router;
    Routes(*r);
    return r;
  }();
  return *rtr;
}

// plain while HTTPS is off; while the stored configuration has HttpsListen
// and the listener runs, plain HTTP is redirected to it, except requests from
// loopback and reads of the built-in static files: these are public, and the
// one page answered over plain HTTP while HTTPS is on (the switch's answer,
// which shows the fingerprint before the browser's warning) needs its own.
lib::http::Handler RedirectWhileHttpsOn(lib::http::Handler plain) {
  lib::http::Handler redirect = lib::http::RedirectToHttps(https::HttpsRedirectPort, plain);
  return [plain, redirect](lib::http::ResponseWriter& w, lib::http::Request& r) {
    bool read = r.method == "GET" || r.method == "HEAD";
    if (read && r.path.size() > 1 && AssetsFs.Find("assets" + r.path) != nullptr) return plain(w, r);
    redirect(w, r);
  };
}

lib::http::Handler SameOriginPages() {
  return lib::http::SameOriginOnly(lib::http::GzipPages(ConsoleRouter().AsHandler()));
}

}  // namespace

lib::http::Handler ConsoleHandler(const std::string& dest) {
  return lib::http::KnownHostOnly(ConsoleNames(dest), SameOriginPages());
}

void HTTPServer(const std::string& dest) {
  lib::log::Print("Start http server");
  (void)ConsoleRouter();
  (void)gate::SessionKey();  // made now, at first start, not by the first request
  (void)gate::ShareLinksOfProcess();  // its file read, and a damaged one logged, at start
  std::printf("Listening on %s\n", dest.c_str());
  std::fflush(stdout);
  std::string err = lib::http::ListenAndServe(
      dest, lib::http::KnownHostOnly(ConsoleNames(dest), RedirectWhileHttpsOn(SameOriginPages())),
      ConsoleServerOptions()).reason;
  lib::log::Print(err);
}

}  // namespace handlers
