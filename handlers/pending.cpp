// Console pages whose own source files are still to come: each answers 501
// with one line, so the guard and the routes in front of it work already.
// A page's handler moves to its own file when that page is built.
#include "handlers/handlers.h"

namespace handlers {

namespace {

void NotYet(ResponseWriter& w, std::string_view page) {
  lib::http::Error(w, std::string(page) + ": this page is not available yet", 501);
}

}  // namespace

void Network(ResponseWriter& w, Request&) { NotYet(w, "network"); }
void WgStatus(ResponseWriter& w, Request&) { NotYet(w, "wgstatus"); }
void WgLog(ResponseWriter& w, Request&) { NotYet(w, "wglog"); }
void Readme(ResponseWriter& w, Request&) { NotYet(w, "readme"); }
void Server(ResponseWriter& w, Request&) { NotYet(w, "server"); }

}  // namespace handlers
