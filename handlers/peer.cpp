// The peer page: the form for one client peer (a new one on "/peer", a stored
// one on "/peer/{id}") with its device configuration, and its save and delete,
// which change the file as one update, then the reference file and the
// running tunnel. A form whose values the tunnel cannot use, or that would
// contradict another record or the board's own networks, comes back with a
// message beside each such field and changes nothing.
#include <algorithm>
#include <optional>

#include "access/session.h"
#include "access/share_links.h"
#include "config/config.h"
#include "handlers/form_fields.h"
#include "handlers/handlers.h"
#include "handlers/network.h"
#include "handlers/peer_view.h"
#include "handlers/quota_view.h"
#include "handlers/reach_fields.h"
#include "handlers/render.h"
#include "handlers/share_link.h"
#include "handlers/usage_chart.h"
#include "internal/host/probes.h"
#include "internal/net/address_pool.h"
#include "internal/net/record_checks.h"
#include "internal/traffic/quota.h"
#include "internal/shaping/plan.h"
#include "internal/shaping/rate_meter.h"
#include "internal/traffic/store.h"
#include "internal/tunnel/expiry.h"
#include "internal/tunnel/in_force.h"
#include "internal/tunnel/owner.h"
#include "internal/wgconf/reference_file.h"
#include "lib/http/message.h"
#include "lib/log/log.h"

namespace handlers {

namespace {

using config::Config;
using config::WgPeer;

// The characters of an identifier, as new records get them.
constexpr std::string_view kIdAlphabet = "0123456789abcdefghijklmnopqrstuv";

bool WellFormedID(std::string_view id) {
  return id.size() == 20 && id.find_first_not_of(kIdAlphabet) == std::string_view::npos;
}

bool Stored(const Config& c, const std::string& id) {
  return std::any_of(c.WgPeers.begin(), c.WgPeers.end(), [&](const WgPeer& p) { return p.ID == id; });
}

// "Quota" of a stored peer, with the use the device counted since the last
// fold; "OverQuota" as the in-force check decides it (on the folded use).
void SetQuota(PageData& data, const WgPeer& peer, const traffic::PeerTraffic& kept, const device::CPeer* live) {
  lib::Time now = lib::Time::Now();
  bool over = tunnel::StandingOf(peer, now).overQuota;
  data.Set("OverQuota", over);
  if (auto quota = QuotaData(peer, UseAsFolded(peer, kept, live, now), over, now)) data.Set("Quota", std::move(*quota));
}

void ShowPeer(ResponseWriter& w, const gate::Auth& auth, const Config& c, WgPeer peer,
              const std::string& message, const FieldErrors& errors, int status = 200,
              const PageData& extra = {}) {
  peer.DNS = c.WgSelf.DNS;
  PageData data{{"Auth", AuthData(auth)}, {"Peer", PeerData(peer)}};
  data.Set("Conf", ClientConf(c, peer));
  data.Set("ConfigName", ConfigName(peer.Name));
  data.Set("Message", message);
  data.Set("Errors", ErrorsData(errors));
  // A profile without the server's public name cannot connect: not offered.
  data.Set("NoPublicName", c.WgSelf.FQDN.empty());
  // A peer of one family (imported, or from before IPv6) is offered its pair.
  data.Set("MissingPair", net::MissingPair(peer.Address, c));
  net::Reach server = net::ParseReach(c.WgSelf.Reach).value_or(net::Reach::Custom);
  data.Set("ServerReach", std::string(net::ReachName(server)));
  data.Set("DNSNeeded", DNSServerNeeded(c, net::ReachOf(c, peer)));
  if (Stored(c, peer.ID)) {
    auto live = device::GetWGCache();
    auto it = live.find(peer.PublicKey);
    data.Set("Status", CPeerData(it == live.end() ? device::CPeer{} : it->second));
    traffic::PeerTraffic kept = traffic::TrafficOf(peer.ID);
    data.Set("Traffic", PeerTrafficData(kept, traffic::DayNumber(lib::Time::Now())));
    data.Set("Sessions", PeerSessionsData(kept));
    // Its links that open without a login.
    data.Set("Shareable", true);
    data.Set("ShareLinks", ShareLinksData(peer.ID, peer.PublicKey));
    SetQuota(data, peer, kept, it == live.end() ? nullptr : &it->second);
  }
  for (const auto& [key, value] : extra.items) data.Set(key, value);
  renderTemplate(w, "peer", std::move(data), status);
}

// The fields of the form as they are stored; the keys come apart.
struct PeerForm {
  std::string name, address, fqdn, allowedIPs, listenPort, expires;
  std::string reach;  // empty: the server's choice
  bool hasReach = false;  // a form without the field keeps the stored choice
  bool enabled = false;
  bool keepalive = false;
  std::string privateKey, publicKey;
  // The data quota; a form without the quota field keeps the stored one.
  std::string quota, quotaPeriod, quotaResetDay;
  bool hasQuota = false;
  // speed limits, Mbit/s; a form without the fields keeps the stored ones
  std::string rateDown, rateUp;
  bool hasRates = false;
};

PeerForm ReadForm(const Request& r) {
  PeerForm f;
  f.name = OneLineField(r, "name");
  f.enabled = !OneLineField(r, "enabled").empty();
  f.address = OneLineField(r, "address");
  f.fqdn = PublicNameField(r, "fqdn");
  f.listenPort = OneLineField(r, "listenport");
  f.allowedIPs = OneLineField(r, "allowedips");
  f.keepalive = !OneLineField(r, "persistentkeepalive").empty();
  f.expires = OneLineField(r, "expires");
  f.hasReach = r.HasPostFormValue("reach");
  f.reach = OneLineField(r, "reach");
  f.privateKey = OneLineField(r, "privatekey");
  f.publicKey = OneLineField(r, "publickey");
  f.hasQuota = r.HasPostFormValue("quota");
  f.quota = OneLineField(r, "quota");
  f.quotaPeriod = OneLineField(r, "quotaperiod");
  f.quotaResetDay = OneLineField(r, "quotaresetday");
  // speed limits
  f.hasRates = r.HasPostFormValue("ratedown") || r.HasPostFormValue("rateup");
  f.rateDown = OneLineField(r, "ratedown");
  f.rateUp = OneLineField(r, "rateup");
  return f;
}

// The fields the tunnel could not use, by form field. A blank port is
// allowed: the profile then has no ListenPort line, and an endpoint made
// from the peer's public name uses the default port.
FieldErrors Check(const PeerForm& f) {
  FieldErrors errors;
  CheckField(errors, "address", f.address, CheckAddress);
  CheckField(errors, "fqdn", f.fqdn, CheckPublicName, Blank::Allowed);
  CheckField(errors, "listenport", f.listenPort, CheckPort, Blank::Allowed);
  CheckField(errors, "allowedips", f.allowedIPs, CheckNetworks, Blank::Allowed);
  CheckField(errors, "expires", f.expires, tunnel::CheckExpiry, Blank::Allowed);
  CheckField(errors, "reach", f.reach, CheckReach, Blank::Allowed);
  // The period and its day matter only with a quota.
  CheckField(errors, "quota", f.quota, traffic::CheckQuota, Blank::Allowed);
  if (!f.quota.empty()) {
    CheckField(errors, "quotaperiod", f.quotaPeriod, traffic::CheckQuotaPeriod, Blank::Allowed);
    CheckField(errors, "quotaresetday", f.quotaResetDay, traffic::CheckResetDay, Blank::Allowed);
  }
  // speed limits
  CheckField(errors, "ratedown", f.rateDown, shaping::CheckRate, Blank::Allowed);
  CheckField(errors, "rateup", f.rateUp, shaping::CheckRate, Blank::Allowed);
  return errors;
}

// A stored peer's values as the form would post them, to check them.
PeerForm FormOf(const WgPeer& p) {
  PeerForm f;
  f.address = p.Address;
  f.fqdn = p.FQDN;
  f.allowedIPs = p.AllowedIPs;
  f.listenPort = p.ListenPort;
  f.expires = p.Expires;
  f.reach = p.Reach;
  f.quota = p.Quota;
  f.quotaPeriod = p.QuotaPeriod;
  f.quotaResetDay = p.QuotaResetDay;
  // speed limits
  f.rateDown = p.RateDown;
  f.rateUp = p.RateUp;
  return f;
}

// The form asked to give the peer its address of the other family: the
// pair joins the address and, as a host prefix, the Allowed IPs, unless one
// of them already covers it.
void AddPair(PeerForm& f, const Config& c) {
  std::string pair = net::MissingPair(f.address, c);
  if (pair.empty()) return;
  f.address += ", " + pair;
  auto host = net::ParseIPPrefix(pair);
  std::vector<net::IPPrefix> routed = net::ParseIPList(f.allowedIPs);
  if (std::any_of(routed.begin(), routed.end(), [&](const net::IPPrefix& n) { return net::Covers(n, *host); })) return;
  f.allowedIPs += (f.allowedIPs.empty() ? "" : ", ") + net::HostPrefixes(pair);
}

void PeerGet(ResponseWriter& w, Request& r, const gate::Auth& auth, const Config& c) {
  auto peer = c.GetPeer(r.Var("id"));
  if (!peer) return lib::http::ServerError(w, peer.error().reason);
  std::string message;
  if (peer->Address.empty()) {
    // Proposed on the page only; nothing is reserved or saved.
    std::optional<std::string> free = net::FirstFreeAddress(c);
    if (!free) {
      message = "No free address is left in the client network " + c.NetworkCIDR +
                ": enter the Private IP and Allowed IPs by hand.";
    } else if (std::string pair = net::MissingPair(*free, c); !pair.empty()) {
      // Both families: each address as a host prefix of its own.
      peer->Address = net::HostPrefixes(*free + ", " + pair);
      peer->AllowedIPs = peer->Address;
    } else {
      peer->Address = *free;
      // The one address as a host prefix of its own family.
      peer->AllowedIPs = net::CanonicalPrefix(peer->Address);
    }
  }
  FieldErrors stored;
  if (Stored(c, peer->ID)) {
    stored = Check(FormOf(*peer));
    stored.merge(net::StoredPeerContradictions(c, *peer, host::GetHostNetworks(c.WgInterface)));
    stored = AsStoredWarnings(std::move(stored));
  }
  ShowPeer(w, auth, c, *peer, message, stored);
}

// The quota as stored: its size in canonical form, the period (month when
// none is given) and, for a month, its reset day; nothing without a quota.
// A value that does not read (shown again with its message) stays as typed.
void ApplyQuota(WgPeer& base, const PeerForm& f) {
  auto size = traffic::ParseQuota(f.quota);
  if (f.quota.empty()) {
    base.Quota = base.QuotaPeriod = base.QuotaResetDay = "";
    return;
  }
  base.Quota = size ? size->text : f.quota;
  base.QuotaPeriod = f.quotaPeriod.empty() ? "month" : f.quotaPeriod;
  auto day = traffic::ParseResetDay(f.quotaResetDay);
  bool month = base.QuotaPeriod == "month";
  base.QuotaResetDay = !month ? "" : day ? std::to_string(*day) : f.quotaResetDay;
}

// The form over base; every field the form does not hold keeps base's value.
WgPeer Apply(WgPeer base, const PeerForm& f, const config::KeyPair& keys) {
  base.Name = f.name;
  base.PrivateKey = keys.PrivateKey;
  base.PublicKey = keys.PublicKey;
  base.Enabled = f.enabled;
  base.Address = f.address;
  base.FQDN = f.fqdn;
  base.AllowedIPs = f.allowedIPs;
  base.ListenPort = f.listenPort;
  base.PersistentKeepalive = f.keepalive ? "25" : "0";
  base.Expires = f.expires;
  if (f.hasReach) base.Reach = f.reach;
  if (f.hasQuota) ApplyQuota(base, f);
  // speed limits
  if (f.hasRates) {
    base.RateDown = f.rateDown;
    base.RateUp = f.rateUp;
  }
  return base;
}

void PeerDelete(ResponseWriter& w, Request& r, const std::string& id) {
  std::optional<WgPeer> removed;
  auto updated = config::UpdateConfig([&](Config& now) -> lib::Result<void> {
    auto it = std::find_if(now.WgPeers.begin(), now.WgPeers.end(),
                           [&](const WgPeer& p) { return p.ID == id; });
    if (it == now.WgPeers.end()) return lib::Fail("no such peer");
    removed = *it;
    now.WgPeers.erase(it);
    now.WgPeersNull = false;
    return {};
  });
  if (removed) {
    if (!updated) return lib::http::ServerError(w, updated.error().reason);
    if (auto written = wgconf::RefreshWGconf(); !written) lib::log::Print(written.error().reason);
    // Out of the file first: a start from now on cannot put it back.
    tunnel::TunnelDropPeer(*removed);
    traffic::TrafficForget(removed->ID);
    gate::ShareLinksOfProcess().RevokePeer(removed->ID);
    shaping::DashboardMeter().Forget(removed->ID);
  }
  lib::http::Redirect(w, r, "/", 303);
}

void PeerSave(ResponseWriter& w, Request& r, const gate::Auth& auth, const Config& c,
              const std::string& id) {
  auto fresh = c.GetPeer(id);
  if (!fresh) return lib::http::ServerError(w, fresh.error().reason);
  fresh->ID = id;
  PeerForm form = ReadForm(r);
  if (r.PostFormValue("action") == "pair") AddPair(form, c);
  FieldErrors errors = Check(form);
  auto keys = FormKeys(form.privateKey, form.publicKey);
  if (!keys) errors.emplace(form.privateKey.empty() || IsWgKey(form.privateKey) ? "publickey" : "privatekey",
                            keys.error().reason);
  // Shown again as typed; nothing is saved and the device is left alone.
  auto refuse = [&](const FieldErrors& why) {
    WgPeer typed = Apply(*fresh, form, {form.privateKey, form.publicKey});
    ShowPeer(w, auth, c, typed, "Nothing was saved: correct the marked fields.", why, 400);
  };
  if (!errors.empty()) return refuse(errors);
  net::HostNetworks host = host::GetHostNetworks(c.WgInterface);
  std::optional<WgPeer> before;
  auto updated = config::UpdateConfig([&](Config& now) -> lib::Result<void> {
    auto it = std::find_if(now.WgPeers.begin(), now.WgPeers.end(),
                           [&](const WgPeer& p) { return p.ID == id; });
    if (it != now.WgPeers.end()) before = *it;
    WgPeer saved = Apply(it != now.WgPeers.end() ? *it : *fresh, form, *keys);
    // Checked against the file as it is now, so that two tabs cannot both pass.
    errors = net::PeerContradictions(now, saved, host);
    if (!errors.empty()) return lib::Fail("contradicts the stored records");
    now.WgPeersNull = false;
    if (it != now.WgPeers.end()) {
      *it = saved;
    } else {
      now.WgPeers.push_back(saved);
    }
    return {};
  });
  if (!errors.empty()) return refuse(errors);
  if (!updated) return lib::http::ServerError(w, updated.error().reason);
  if (auto written = wgconf::RefreshWGconf(); !written) lib::log::Print(written.error().reason);
  // A link made for the old keys would hand out a profile the device can no longer use.
  if (before && before->PublicKey != keys->PublicKey) gate::ShareLinksOfProcess().RevokePeer(id);
  // The device follows the stored record: on when enabled, off when not.
  tunnel::TunnelPutPeer(id, before);
  lib::http::Redirect(w, r, "/", 303);
}

// "Reset use": the stored peer's use in its period forgiven, and the peer
// back on the running tunnel when that puts it in force; the page again.
void PeerResetUse(ResponseWriter& w, Request& r, const Config& c, const std::string& id) {
  if (!Stored(c, id)) return lib::http::Error(w, "Bad Request: unknown peer id", 400);
  tunnel::TunnelResetUse(id);
  lib::http::Redirect(w, r, "/peer/" + id, 303);
}

void PeerPost(ResponseWriter& w, Request& r, const gate::Auth& auth, const Config& c) {
  std::string id = OneLineField(r, "id");
  // A peer is saved under the identifier its page showed: a stored one, or
  // the fresh one a new page made. Anything else could not be reached again.
  if (!Stored(c, id) && !WellFormedID(id)) return lib::http::Error(w, "Bad Request: unknown peer id", 400);
  if (r.PostFormValue("action") == "delete") return PeerDelete(w, r, id);
  if (r.PostFormValue("action") == "resetuse") return PeerResetUse(w, r, c, id);
  PeerSave(w, r, auth, c, id);
}

}  // namespace

void ShowStoredPeer(ResponseWriter& w, Request& r, const PageData& extra, int status) {
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  auto peer = (*read)->GetPeer(r.Var("id"));
  if (!peer) return lib::http::ServerError(w, peer.error().reason);
  ShowPeer(w, gate::GetAuth(r), **read, *peer, "", {}, status, extra);
}

void Peer(ResponseWriter& w, Request& r) {
  gate::Auth auth = gate::GetAuth(r);
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  config::SharedConfig c = *read;
  if (r.method == "GET") return PeerGet(w, r, auth, *c);
  if (r.method == "POST") return PeerPost(w, r, auth, *c);
  w.WriteHeader(200);
}

}  // namespace handlers
