// Taking over, on a console already set up, a WireGuard tunnel the host runs
// under the stored interface name that this console did not make (wg-quick
// raised it after setup, or an older console left it without a mark): the
// same preview as setup's, and, when confirmed on a preview of the tunnel as
// it is now, its server settings imported over the console's and its peers
// added beside the stored ones in one update of the file (refused, nothing
// saved, on a key or address that a stored peer or the server has), then the
// host steps of setup's takeover: the wg-quick@ unit disabled, the interface
// marked as the console's, the reference file written and the tunnel run.
#include "access/session.h"
#include "config/config.h"
#include "handlers/form_fields.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "handlers/setup_existing.h"
#include "internal/host/probes.h"
#include "internal/net/record_checks.h"
#include "internal/tunnel/takeover.h"
#include "lib/http/message.h"
#include "lib/log/log.h"

namespace handlers {

namespace {

constexpr std::string_view kChanged =
    "the tunnel has changed since the page showed it. Check what the takeover keeps now, then press Take over "
    "again";

// The tunnel's import into fresh, the stored record, refused (by the import
// itself) when it clashes with what is stored. The IDs of the peers added.
lib::Result<std::vector<std::string>> ImportInto(config::Config& fresh, const tunnel::ExistingTunnel& t,
                                                                 const net::HostNetworks& host) {
  auto added = tunnel::ImportTakeover(fresh, *t.parsed, host);
  if (!added) return lib::Fail(added.error());
  return std::move(*added);
}

// The tunnel under the stored name, with the import tried on a copy of the
// stored record c: why it refuses goes to refused, so a refusal shows before
// confirming and the post checks it without importing again.
std::optional<tunnel::ExistingTunnel> TriedTunnel(config::Config c) {
  auto t = tunnel::FindExistingTunnel(c.WgInterface);
  if (!t || !t->parsed) return t;
  auto added = ImportInto(c, *t, host::GetHostNetworks(t->iface));
  t->refused = added ? "" : added.error().reason;
  return t;
}

// The page: the tunnel under the stored name and its preview, or that there
// is none to take over; a message above it when there is one.
void TakeoverPage(ResponseWriter& w, const gate::Auth& auth, const config::Config& c,
                  const std::optional<tunnel::ExistingTunnel>& existing, const std::string& message, int status) {
  PageData data{{"Auth", AuthData(auth)}, {"Config", ConfigData(c)}, {"Message", message}};
  data.Set("Iface", c.WgInterface);
  data.Set("StoredPeers", static_cast<int64_t>(c.WgPeers.size()));
  if (existing) SetTakeoverPreview(data, *existing, true);
  renderTemplate(w, "server_takeover", std::move(data), status);
}

// The tunnel's import saved over the stored record: refused when the console
// is not set up or its interface name changed meanwhile, or when the import
// clashes with what is stored. How many stored peers it kept beside the new.
lib::Result<size_t> SaveTakeover(const tunnel::ExistingTunnel& t, std::vector<std::string>& ids) {
  net::HostNetworks host = host::GetHostNetworks(t.iface);
  size_t kept = 0;
  auto saved = config::UpdateConfig([&](config::Config& fresh) -> lib::Result<void> {
    if (!config::IsSetUp(fresh)) return lib::Fail(std::string("the console is not set up"));
    if (fresh.WgInterface != t.iface) {
      return lib::Fail("the interface name is " + fresh.WgInterface + " by now, not " + t.iface);
    }
    kept = fresh.WgPeers.size();
    auto added = ImportInto(fresh, t, host);
    if (!added) return lib::Fail(added.error());
    ids = std::move(*added);
    return {};
  });
  if (!saved) return lib::Fail(saved.error());
  return kept;
}

void TakeoverPost(ResponseWriter& w, Request& r, const gate::Auth& auth, const config::Config& c) {
  if (r.PostFormValue("action") != "takeover") return lib::http::Redirect(w, r, "/server/takeover", 303);
  auto existing = TriedTunnel(c);
  auto refuse = [&](const std::string& why, int status) {
    TakeoverPage(w, auth, c, existing, "Nothing was taken over: " + why + ".", status);
  };
  if (!existing) return refuse("there is no tunnel " + c.WgInterface + " that this console did not make", 409);
  if (!existing->parsed) return refuse(existing->iface + " cannot be taken over: " + existing->parsed.error().reason, 400);
  if (!existing->refused.empty()) return refuse(existing->refused, 409);
  if (!TakeoverSeen(*existing, {"takeover", "", OneLineField(r, "takeoverof")})) {
    return refuse(std::string(kChanged), 409);
  }
  std::vector<std::string> ids;
  auto kept = SaveTakeover(*existing, ids);
  if (!kept) return refuse(kept.error().reason, 409);
  lib::log::Printf("Taking over {} on the server page: its server settings replace the console's, its {} peers "
                   "added beside the {} stored",
                   existing->iface, ids.size(), *kept);
  tunnel::TakeOver(existing->iface);
  lib::http::Redirect(w, r, "/network", 303);
}

}  // namespace

void ServerTakeover(ResponseWriter& w, Request& r) {
  gate::Auth auth = gate::GetAuth(r);
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  config::SharedConfig c = *read;
  if (r.method == "GET") return TakeoverPage(w, auth, *c, TriedTunnel(*c), "", 200);
  if (r.method == "POST") return TakeoverPost(w, r, auth, *c);
  w.WriteHeader(200);
}

}  // namespace handlers
