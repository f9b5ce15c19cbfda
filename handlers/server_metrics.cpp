// The server page's metrics switch: turning metrics on, or making a new
// token, makes a token, stores only its hash (one update of the file) and
// answers with a page that shows the token this once, with the scrape
// settings for Prometheus; a token made before stops working at once.
// Turning them off clears the hash, and /metrics answers nothing more.
// Neither the token nor its hash is ever logged.
#include "access/metrics_token.h"
#include "access/session.h"
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "lib/http/message.h"
#include "lib/log/log.h"

namespace handlers {

lib::tmpl::Value MetricsData(const config::Config& c) {
  return lib::tmpl::Record{{"On", !c.MetricsTokenHash.empty()}};
}

namespace {

// Where Prometheus reaches /metrics: the name and port this request used.
std::string ScrapeTarget(const Request& r) { return std::string(r.header.Get("Host")); }

// One update of the file; a failure is logged and answered with 500.
bool Saved(ResponseWriter& w, const config::Change& change) {
  auto saved = config::UpdateConfig(change);
  if (saved) return true;
  lib::log::Print(saved.error().reason);
  lib::http::ServerError(w, saved.error().reason);
  return false;
}

void NewToken(ResponseWriter& w, Request& r) {
  gate::MetricsToken made = gate::NewMetricsToken();
  bool replaced = false;
  bool saved = Saved(w, [&](config::Config& c) -> lib::Result<void> {
    replaced = !c.MetricsTokenHash.empty();
    c.MetricsTokenHash = made.hash;
    return {};
  });
  if (!saved) return;
  lib::log::Print(replaced ? "Metrics token replaced" : "Metrics turned on");
  PageData data{{"Auth", AuthData(gate::GetAuth(r))}};
  data.Set("Token", made.token);
  data.Set("Target", ScrapeTarget(r));
  data.Set("Scheme", r.tls ? "https" : "http");
  data.Set("Replaced", replaced);
  renderTemplate(w, "server_metrics", std::move(data), 200);
}

void TurnOff(ResponseWriter& w, Request& r) {
  bool saved = Saved(w, [](config::Config& c) -> lib::Result<void> {
    c.MetricsTokenHash.clear();
    return {};
  });
  if (!saved) return;
  lib::log::Print("Metrics turned off");
  lib::http::Redirect(w, r, "/server#metrics", 303);
}

}  // namespace

void ServerMetrics(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return lib::http::Redirect(w, r, "/server#metrics", 303);
  std::string action = r.PostFormValue("action");
  if (action == "on" || action == "new") return NewToken(w, r);
  if (action == "off") return TurnOff(w, r);
  lib::http::Error(w, "Unknown action: choose on, new or off.", 400);
}

}  // namespace handlers
