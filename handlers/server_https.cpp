// The server page's HTTPS switch: on, it stores HttpsListen (the listen
// host's own address with the default port, unless the file names one) and
// starts the listener at once; off, it clears HttpsListen, which stops the
// redirect of plain HTTP (a listener already running stays until the next
// start). Turned on from a plain-HTTP page, the answer is a page, not a
// redirect: it shows the fingerprint before the browser's warning, and a
// form's answer may not lead to another origin (form-action 'self'). What the
// server and help pages show of HTTPS.
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/https_console.h"
#include "handlers/render.h"
#include "internal/tools/tls_pair.h"
#include "lib/http/host.h"
#include "lib/http/message.h"
#include "lib/http/tls.h"
#include "lib/log/log.h"
#include "utils/access/session.h"

namespace handlers {

lib::tmpl::Value HttpsData(const config::Config& c) {
  HttpsState state = GetHttpsState();
  return lib::tmpl::Record{
      {"On", !c.HttpsListen.empty()},
      {"Listen", c.HttpsListen.empty() ? DefaultHttpsListen(c.HttpListen) : c.HttpsListen},
      {"Listening", state.listening},
      {"ListeningOn", state.listen},
      {"Fingerprint", state.fingerprint},
      {"Own", state.own},
      {"OwnCert", tools::OwnCertPath()},
      {"OwnKey", tools::OwnKeyPath()},
      {"MadeCert", tools::MadeCertPath()},
  };
}

namespace {

// https://<the name this request used>:<the listener's port>/server
std::string HttpsURL(const Request& r, const std::string& listen) {
  std::string name = lib::http::HostName(r.header.Get("Host")).value_or("");
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return "https://" + name + ":" + std::to_string(lib::http::ListenPort(listen)) + "/server";
}

void TurnedOnPage(ResponseWriter& w, Request& r, const config::Config& c) {
  PageData data{{"Auth", AuthData(utils::GetAuth(r))}, {"Https", HttpsData(c)}};
  data.Set("HttpsURL", HttpsURL(r, GetHttpsState().listen));
  renderTemplate(w, "server_https", std::move(data));
}

}  // namespace

void ServerHttps(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return lib::http::Redirect(w, r, "/server", 303);
  bool on = r.PostFormValue("https") == "on";
  auto saved = config::UpdateConfig([on](config::Config& c) -> std::expected<void, std::string> {
    if (!on) {
      c.HttpsListen.clear();
    } else if (c.HttpsListen.empty()) {
      c.HttpsListen = DefaultHttpsListen(c.HttpListen);
    }
    return {};
  });
  if (!saved) {
    lib::log::Print(saved.error());
    return lib::http::ServerError(w, saved.error());
  }
  lib::log::Print(on ? "HTTPS turned on at " + saved->HttpsListen : std::string("HTTPS turned off"));
  if (on) {
    if (std::string err = StartHttps(saved->HttpsListen, ConsoleHandler(saved->HttpsListen)); !err.empty()) {
      lib::log::Print(err);
    }
  }
  if (on && !r.tls) return TurnedOnPage(w, r, *saved);
  lib::http::Redirect(w, r, "/server#https", 303);
}

}  // namespace handlers
