// The console's pages and routes: the built-in file trees, the route table,
// the web server, and one handler per page or route group.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "lib/embed/embed.h"
#include "lib/http/message.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

namespace handlers {

using lib::http::Request;
using lib::http::ResponseWriter;

// The built-in trees: AssetsFs holds the folder "assets" (served at the root),
// TemplateFs the folder "handlers" with the page templates. Set once by
// PublishTrees at start-up, read-only afterwards.
extern lib::embed::Tree AssetsFs;
extern lib::embed::Tree TemplateFs;
// The content version of the assets folder, set with the trees: the "v" query
// under which pages link assets, so that browsers keep them for good.
extern std::string AssetVersion;
void PublishTrees();

// Builds the router and serves HttpListen until the server stops; the reason
// is logged. While HttpsListen is set the same router is served over HTTPS
// on it too, and plain HTTP is redirected there (loopback excepted).
void HTTPServer(const std::string& dest);
// The router behind the checks every listener makes: the Host names this
// console (the names of a console listening on dest), a state-changing
// request comes from one of its pages, and page answers may be compressed.
lib::http::Handler ConsoleHandler(const std::string& dest);
// The largest body of a form post, the login's included: every request but
// the administrator's uploads.
inline constexpr size_t kFormBodyLimit = 64 * 1024;
// The largest body the request may carry, from its header: kFormBodyLimit,
// or, for a POST to an upload route with the administrator's session, the
// largest file that route accepts and its form.
size_t BodyLimitOf(Request& r);
// The server's limits for every listener of the console: the defaults, with
// bodies bounded by BodyLimitOf.
lib::http::ServerOptions ConsoleServerOptions();
// The guarded routes, on a sub-router behind Protect.
void AuthRoutes(lib::http::Router& rtr);
// The open routes.
void AppRoutes(lib::http::Router& rtr);
// The whole route table, the static files last.
void Routes(lib::http::Router& rtr);

// Open pages.
void Index(ResponseWriter& w, Request& r);
void Initialize(ResponseWriter& w, Request& r);
void Login(ResponseWriter& w, Request& r);
void Logout(ResponseWriter& w, Request& r);

// Metrics for Prometheus, behind their bearer token rather than a session.
void Metrics(ResponseWriter& w, Request& r);

// Console pages, behind the guard.
void Network(ResponseWriter& w, Request& r);
void WgStatus(ResponseWriter& w, Request& r);
void WgLog(ResponseWriter& w, Request& r);
void Readme(ResponseWriter& w, Request& r);
void Server(ResponseWriter& w, Request& r);
// The server page's backup download, restore upload and wg-quick import.
void ServerBackup(ResponseWriter& w, Request& r);
void ServerRestore(ResponseWriter& w, Request& r);
void ServerImport(ResponseWriter& w, Request& r);
// Taking over a tunnel of the stored interface name that this console did not make.
void ServerTakeover(ResponseWriter& w, Request& r);
// The server page's HTTPS switch.
void ServerHttps(ResponseWriter& w, Request& r);
// The administrator's second factor: enrolment, and turning it off.
void ServerTwoFactor(ResponseWriter& w, Request& r);
// The server page's metrics switch: on, a new token, off.
void ServerMetrics(ResponseWriter& w, Request& r);
void Peer(ResponseWriter& w, Request& r);
void PeerDownloadQR(ResponseWriter& w, Request& r);
void PeerDownloadConfigFile(ResponseWriter& w, Request& r);
// The self-check: why a tunnel that runs may still carry nothing.
void Check(ResponseWriter& w, Request& r);

// The headers of every page answer: framing refused, no type sniffing, the
// referrer kept on this site, the content policy, and no caching.
lib::http::Handler PageHeaders(lib::http::Handler next);
// The Content-Security-Policy the pages satisfy: own files only, plus the
// web-font host when the build sets one.
const std::string& ContentSecurityPolicy();

}  // namespace handlers

namespace handlers::embedded {
// Generated at build time (cmake/embed.cmake).
std::span<const lib::embed::File> Assets();
std::span<const lib::embed::File> Templates();
}  // namespace handlers::embedded
