// The server page's HTTPS switch: on, it starts the listener at once and then
// stores HttpsListen (the listen host's own address with the default port,
// unless the file names one); a listener that cannot bind is reported with
// its reason and stores nothing. Off, it clears HttpsListen, which stops the
// redirect of plain HTTP (a listener already running stays until the next
// start). Turned on from a plain-HTTP page, the answer is a page, not a
// redirect: it shows the fingerprint before the browser's warning, and a
// form's answer may not lead to another origin (form-action 'self'). What the
// server and help pages show of HTTPS.
#include "access/session.h"
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/https/cert_files.h"
#include "internal/https/listener.h"
#include "lib/http/host.h"
#include "lib/http/message.h"
#include "lib/http/tls.h"
#include "lib/log/log.h"

namespace handlers {

lib::tmpl::Value HttpsData(const config::Config& c) {
  https::HttpsState state = https::GetHttpsState();
  return lib::tmpl::Record{
      {"On", !c.HttpsListen.empty()},
      {"Listen", c.HttpsListen.empty() ? https::DefaultHttpsListen(c.HttpListen) : c.HttpsListen},
      {"Listening", state.listening},
      {"ListeningOn", state.listen},
      {"Fingerprint", state.fingerprint},
      {"Own", state.own},
      {"Failure", state.failure},
      {"OwnCert", https::OwnCertPath()},
      {"OwnKey", https::OwnKeyPath()},
      {"MadeCert", https::MadeCertPath()},
  };
}

namespace {

// https://<the name this request used>:<the listener's port>/server
std::string HttpsURL(const Request& r, const std::string& listen) {
  std::string name = lib::http::HostName(r.header.Get("Host")).value_or("");
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return "https://" + name + ":" + std::to_string(lib::http::ListenPort(listen)) + "/server";
}

// The answer to turning on: the fingerprint and the way over, or why HTTPS
// does not listen.
void TurnedOnPage(ResponseWriter& w, Request& r, const config::Config& c, int status) {
  PageData data{{"Auth", AuthData(gate::GetAuth(r))}, {"Https", HttpsData(c)}};
  data.Set("HttpsURL", HttpsURL(r, https::GetHttpsState().listen));
  renderTemplate(w, "server_https", std::move(data), status);
}

// Turning on: the listener started on the stored address (the default one
// when none is stored), then the address stored, so the file never claims a
// listener that could not bind. A failure is answered with the reason; an
// address stored before (the start-up's) stays, shown as not listening.
void TurnOn(ResponseWriter& w, Request& r) {
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  config::SharedConfig c = *read;
  std::string dest = c->HttpsListen.empty() ? https::DefaultHttpsListen(c->HttpListen) : c->HttpsListen;
  if (auto started = https::StartHttps(dest, ConsoleHandler(dest), ConsoleServerOptions()); !started) {
    lib::log::Print(started.error().reason);
    return TurnedOnPage(w, r, *c, 409);
  }
  auto saved = config::UpdateConfig([&dest](config::Config& fresh) -> lib::Result<void> {
    if (fresh.HttpsListen.empty()) fresh.HttpsListen = dest;
    return {};
  });
  if (!saved) {
    lib::log::Print(saved.error().reason);
    return lib::http::ServerError(w, saved.error().reason);
  }
  lib::log::Print("HTTPS turned on at " + (*saved)->HttpsListen);
  if (!r.tls) return TurnedOnPage(w, r, **saved, 200);
  lib::http::Redirect(w, r, "/server#https", 303);
}

void TurnOff(ResponseWriter& w, Request& r) {
  auto saved = config::UpdateConfig([](config::Config& c) -> lib::Result<void> {
    c.HttpsListen.clear();
    return {};
  });
  if (!saved) {
    lib::log::Print(saved.error().reason);
    return lib::http::ServerError(w, saved.error().reason);
  }
  lib::log::Print("HTTPS turned off");
  lib::http::Redirect(w, r, "/server#https", 303);
}

}  // namespace

void ServerHttps(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return lib::http::Redirect(w, r, "/server", 303);
  if (r.PostFormValue("https") == "on") return TurnOn(w, r);
  TurnOff(w, r);
}

}  // namespace handlers
