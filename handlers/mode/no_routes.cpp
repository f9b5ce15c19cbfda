// A prod build carries no routes of its own mode.
#include "handlers/mode/mode_routes.h"

namespace handlers {

void ModeRoutes(lib::http::Router&) {}

}  // namespace handlers
