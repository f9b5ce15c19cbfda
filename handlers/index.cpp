// The root path: first-run setup until the account exists, the console after.
#include "config/config.h"
#include "handlers/handlers.h"
#include "lib/http/message.h"

namespace handlers {

void Index(ResponseWriter& w, Request& r) {
  auto c = config::ReadConfig();
  if (!c) return lib::http::ServerError(w, c.error());
  bool setUp = !c->Username.empty() && !c->Password.empty();
  lib::http::Redirect(w, r, setUp ? "/network" : "/initialize", 303);
}

}  // namespace handlers
