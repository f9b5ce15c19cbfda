/*
 * Serves plain HTTP by giving each socket that AcceptLoop accepts a Connection of its own, started
 * with the shared handler and options.
 */
#include "lib/http/server.h"

#include <memory>

#include "lib/http/connection.h"
#include "lib/http/listener.h"
#include "lib/http/refused.h"

namespace lib::http {

lib::Error ListenAndServe(std::string_view dest, Handler handler, ServerOptions options) {
  // Shared ownership keeps the handler alive for connections still running after this returns.
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return lib::Error{detail::AcceptLoop(dest, options, kBusyAnswer, [&](detail::Accepted a) {
    using C = detail::Connection<detail::PlainStream>;
    detail::Start(std::make_unique<C>(C{a.io, detail::PlainStream(std::move(a.socket)), a.slot,
                                        std::move(a.remoteAddr), shared, a.slots, options}));
  })};
}

}  // namespace lib::http
