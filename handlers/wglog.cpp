// The log page: the latest journal entries of the service, newest first, as
// escaped text; an unreadable journal leaves the box empty.
#include "access/session.h"
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/host/journal.h"
#include "lib/http/message.h"

namespace handlers {

void WgLog(ResponseWriter& w, Request& r) {
  gate::Auth auth = gate::GetAuth(r);
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  if (r.method == "POST") return lib::http::Redirect(w, r, "/", 303);
  if (r.method != "GET") return w.WriteHeader(200);
  renderTemplate(w, "wglog", PageData{{"Auth", AuthData(auth)}, {"WgLog", host::WgLog()}});
}

}  // namespace handlers
