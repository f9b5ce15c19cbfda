// The help page: the manual steps on the host and the gateway, filled with
// this installation's client network, host address and listen port.
#include "access/session.h"
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/host/probes.h"
#include "internal/net/address_pool.h"
#include "lib/http/message.h"

namespace handlers {

void Readme(ResponseWriter& w, Request& r) {
  gate::Auth auth = gate::GetAuth(r);
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  config::SharedConfig c = *read;
  if (r.method != "GET") return w.WriteHeader(200);
  auto [routeIP, routeMask] = net::CIDRtoNetmask(c->NetworkCIDR);
  config::Config shown = *c;
  shown.WgSelf.ListenPort = config::PortInUse(c->WgSelf);  // the port the tunnel listens on
  PageData data{{"Auth", AuthData(auth)}, {"Config", ConfigData(shown)}};
  data.Set("HostIP", host::GetDefaultIP());
  data.Set("RouteIP", routeIP);
  data.Set("RouteMask", routeMask);
  data.Set("Https", HttpsData(*c));
  renderTemplate(w, "readme", std::move(data));
}

}  // namespace handlers
