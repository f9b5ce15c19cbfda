// The root path: first-run setup until the account exists, the console after.
#include "config/config.h"
#include "handlers/handlers.h"
#include "lib/http/message.h"

namespace handlers {

void Index(ResponseWriter& w, Request& r) {
  auto account = config::ReadAccount();
  if (!account) return lib::http::ServerError(w, account.error().reason);
  bool setUp = !account->Username.empty() && !account->Password.empty();
  lib::http::Redirect(w, r, setUp ? "/network" : "/initialize", 303);
}

}  // namespace handlers
