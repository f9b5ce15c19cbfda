// /metrics for Prometheus: answered only with the bearer token whose hash the
// file keeps (a one-field read, so a refusal costs a stat and one SHA-256),
// 401 for a wrong or missing one, which counts against a throttle per source.
// Not a page: no session, no page headers; the Host check applies as to
// every route. Every refusal is logged in a fixed line format; scrapes that
// pass are not, as they come every few seconds.
#include <chrono>

#include "access/metrics_token.h"
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/metrics_view.h"
#include "lib/http/message.h"
#include "lib/log/log.h"
#include "lib/metrics/exposition.h"

namespace handlers {

namespace {

void Throttled(ResponseWriter& w, Request& r, const gate::LoginThrottle::Refusal& why) {
  lib::http::SetRetryAfter(w, why.wait);
  if (why.kind == gate::LoginThrottle::Refusal::Busy) {
    return lib::http::Error(w, "The console is busy checking other scrapes; try again later.", 503);
  }
  lib::log::Printf("metrics: throttled from {}", r.RemoteIP());
  lib::http::Error(w, "Too many refused scrapes from your address; try again later.", 429);
}

// Whether the request carries the token of storedHash; a refusal is answered.
bool Admitted(ResponseWriter& w, Request& r, const std::string& storedHash) {
  // Reserved, and counted as failed, before the token is checked.
  auto attempt = gate::MetricsThrottleOfProcess().Reserve(r.RemoteIP(), std::chrono::steady_clock::now());
  if (!attempt) {
    Throttled(w, r, attempt.error());
    return false;
  }
  auto token = gate::BearerToken(r.header.Get("Authorization"));
  if (!token || !gate::MetricsTokenMatches(*token, storedHash)) {
    lib::log::Printf("metrics: refused {} token from {}", token ? "a wrong" : "a missing", r.RemoteIP());
    w.header().Set("WWW-Authenticate", "Bearer realm=\"tarnvel metrics\"");
    lib::http::Error(w, "Unauthorized: /metrics needs its bearer token.", 401);
    return false;
  }
  attempt->Succeeded();
  return true;
}

}  // namespace

void Metrics(ResponseWriter& w, Request& r) {
  w.header().Set("Cache-Control", "no-store");
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().Set("Allow", "GET, HEAD");
    return lib::http::Error(w, "Method Not Allowed", 405);
  }
  auto stored = config::ReadMetricsTokenHash();
  if (!stored) return lib::http::ServerError(w, stored.error().reason);
  if (stored->empty()) return lib::http::Error(w, "Metrics are off: turn them on from the server page.", 404);
  if (!Admitted(w, r, *stored)) return;
  auto c = config::ReadConfig();
  if (!c) return lib::http::ServerError(w, c.error().reason);
  w.header().Set("Content-Type", lib::metrics::kContentType);
  w.WriteOwned(MetricsText(GatherMetrics(**c)));
}

}  // namespace handlers
