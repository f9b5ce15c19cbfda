// Routes that only some builds carry: each binary links one definition of
// ModeRoutes, chosen by its build mode (prod carries none).
#pragma once
#include "lib/http/router.h"

namespace handlers {

void ModeRoutes(lib::http::Router& rtr);

}  // namespace handlers
