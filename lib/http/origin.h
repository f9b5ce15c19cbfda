// Cross-site request refusal: a request that can change state (any method but
// GET, HEAD and OPTIONS) is served only when the browser says it comes from a
// page of this same host, by its Origin header or, when that is absent, its
// Referer. An opaque origin ("null", which a page under Referrer-Policy
// no-referrer gives its own forms) counts only with the browser's
// "Sec-Fetch-Site: same-origin". A request with neither header (a
// command-line client) is let through.
#pragma once
#include "lib/http/message.h"

namespace lib::http {

// Whether r may change state: a safe method, or a same-origin unsafe one.
bool SameOrigin(const Request& r);

// next behind SameOrigin: other requests get "403 Forbidden" with a short text.
Handler SameOriginOnly(Handler next);

}  // namespace lib::http
