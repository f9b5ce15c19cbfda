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

void Peer(ResponseWriter& w, Request& r) { NotYet(w, "peer " + r.Var("id")); }
void PeerDownloadQR(ResponseWriter& w, Request& r) {
  NotYet(w, "qr " + r.Var("id") + " " + r.Var("fn"));
}
void PeerDownloadConfigFile(ResponseWriter& w, Request& r) {
  NotYet(w, "config " + r.Var("id") + " " + r.Var("fn"));
}

}  // namespace handlers
