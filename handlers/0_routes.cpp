// The route table and the web server.
#include <cstdio>

#include "handlers/handlers.h"
#include "lib/http/server.h"
#include "lib/http/static.h"
#include "lib/log/log.h"
#include "utils/session.h"

namespace handlers {

lib::embed::Tree AssetsFs;
lib::embed::Tree TemplateFs;

// Has to run before Routes, which takes the assets folder from AssetsFs while it builds the table.
void PublishTrees() {
  AssetsFs = lib::embed::Tree(embedded::Assets());
  TemplateFs = lib::embed::Tree(embedded::Templates());
}

// ASCII letters only: "Ab" becomes "ab", and the bytes of other letters in UTF-8 pass unchanged.
std::string LowerCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void AuthRoutes(lib::http::Router& rtr) {
  lib::http::Router& guarded = rtr.Sub("/");
  // Protect is attached to this sub-router, not to rtr, so a page that must go through it has to
  // be registered on guarded.
  guarded.Use(utils::Protect);
  guarded.Handle("/network", Network);
  guarded.Handle("/wgstatus", WgStatus);
  guarded.Handle("/wglog", WgLog);
  guarded.Handle("/readme", Readme);
  guarded.Handle("/server", Server);
  guarded.Handle("/peer", Peer);
  guarded.Handle("/peer/{id}", Peer);
  guarded.Handle("/peer/{id}/{fn}.png", PeerDownloadQR);
  guarded.Handle("/peer/{id}/{fn}.conf", PeerDownloadConfigFile);
  guarded.Handle("/peer/{id}/file/{fn}", PeerDownloadConfigFile);
}

void AppRoutes(lib::http::Router& rtr) {
  rtr.Handle("/", Index);
  rtr.Handle("/login", Login);
  rtr.Handle("/logout", Logout);
  rtr.Handle("/initialize", Initialize);
}

void Routes(lib::http::Router& rtr) {
  AuthRoutes(rtr);
  AppRoutes(rtr);
  // The prefix "/" covers the page paths too, so it is registered after them.
  rtr.HandlePrefix("/", lib::http::FileServer(AssetsFs.Sub("assets")));
}

void HTTPServer(const std::string& dest) {
  lib::log::Print("Start http server");
  lib::http::Router rtr;
  Routes(rtr);
  (void)utils::SessionKey();  // made now, at first start, not by the first request
  std::printf("Listening on %s\n", dest.c_str());
  // Stdout sent to a pipe or file is buffered, and the next call blocks while serving, so without
  // the flush the line could stay unseen.
  std::fflush(stdout);
  std::string err = lib::http::ListenAndServe(dest, rtr.AsHandler());
  lib::log::Print(err);
}

}  // namespace handlers
