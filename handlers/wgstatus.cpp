// The status page: the `wg show` text of the configured interface and the
// host's routing tables (IPv6 too while the tunnel has an IPv6 network), shown
// as escaped text; a failing tool leaves its box empty.
#include "access/session.h"
#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/device/status.h"
#include "lib/http/message.h"

namespace handlers {

void WgStatus(ResponseWriter& w, Request& r) {
  gate::Auth auth = gate::GetAuth(r);
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  config::SharedConfig c = *read;
  if (r.method == "POST") return lib::http::Redirect(w, r, "/wgstatus", 303);
  if (r.method != "GET") return w.WriteHeader(200);
  PageData data{{"Auth", AuthData(auth)}, {"Config", ConfigData(*c)}};
  // A tool that fails shows nothing: its output is the whole of these panels.
  data.Set("WgLog", device::WgShow(c->WgInterface).value_or(""));
  data.Set("IpRoute", device::IpRoute().value_or(""));
  // The IPv6 table while the tunnel has an IPv6 client network.
  if (!c->NetworkCIDR6.empty()) data.Set("IpRoute6", device::IpRoute6().value_or(""));
  renderTemplate(w, "wgstatus", std::move(data));
}

}  // namespace handlers
