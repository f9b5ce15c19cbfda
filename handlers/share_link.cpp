#include "handlers/share_link.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "access/session.h"
#include "access/share_links.h"
#include "config/config.h"
#include "handlers/display/template_formats.h"
#include "handlers/form_fields.h"
#include "handlers/peer_view.h"
#include "handlers/render.h"
#include "lib/http/cookie.h"
#include "lib/log/log.h"
#include "lib/time/time.h"

namespace handlers {

namespace {

namespace tmpl = lib::tmpl;

constexpr std::string_view kGrantCookie = "share-open";

int64_t NowSeconds() { return lib::Time::Now().UnixSeconds(); }

// A whole number from min to max; nullopt for anything else.
std::optional<int64_t> WholeNumber(std::string_view text, int64_t min, int64_t max) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t n = std::stoll(std::string(text));
  if (n < min || n > max) return std::nullopt;
  return n;
}

// Answers a source that must still wait, before anything is looked up; true
// when it did.
bool Throttled(ResponseWriter& w, const Request& r) {
  auto wait = gate::ShareThrottleOfProcess().WaitOf(r.RemoteIP(), std::chrono::steady_clock::now());
  if (wait <= std::chrono::steady_clock::duration::zero()) return false;
  int64_t seconds = lib::http::SetRetryAfter(w, wait);
  lib::http::Error(w, "Too many requests for links that are none from your address; try again in " +
                          std::to_string(seconds) + " seconds.", 429);
  return true;
}

// The one answer to every link that is none, counted against the source.
void NoLink(ResponseWriter& w, Request& r) {
  // Reserved and dropped at once: one more failure of the source.
  (void)gate::ShareThrottleOfProcess().Reserve(r.RemoteIP(), std::chrono::steady_clock::now());
  lib::http::NotFound(w, r);
}

// What an open request refers to: the link, its peer and the configuration.
struct Opened {
  gate::ShareLink link;
  config::WgPeer peer;
  config::SharedConfig config;
};

// The link of the path's token with its peer: one that can be opened, or,
// when granted, one whose open is running for the request's cookie. Empty
// when there is none; an error only when the configuration cannot be read.
lib::Result<std::optional<Opened>> Resolve(const Request& r, bool granted) {
  std::string token = r.Var("token");
  int64_t now = NowSeconds();
  gate::ShareLinks& links = gate::ShareLinksOfProcess();
  std::optional<gate::ShareLink> link =
      granted ? links.FindGranted(token, r.Cookie(kGrantCookie).value_or(""), now) : links.FindOpenable(token, now);
  if (!link) return std::nullopt;
  auto read = config::GetConfig();
  if (!read) return lib::Fail(read.error());
  const config::Config& c = **read;
  auto it = std::ranges::find(c.WgPeers, link->peerID, &config::WgPeer::ID);
  if (it == c.WgPeers.end() || it->PublicKey != link->publicKey) {
    // The peer went, or got new keys, behind its page's back (a restore, an
    // edit of the file): its links from before are void.
    links.RevokePeer(link->peerID, it == c.WgPeers.end() ? "" : it->PublicKey);
    return std::nullopt;
  }
  return Opened{*link, *it, *read};
}

// The page of a link: the button, or the profile of a running open.
void ShowShare(ResponseWriter& w, const Opened& o, const std::string& token, bool open) {
  std::string name = ConfigName(o.peer.Name);
  PageData data{{"Auth", AuthData(gate::Auth{})}, {"Token", token}, {"Open", open}};
  if (open) {
    data.Set("Name", o.peer.Name);
    data.Set("ConfigName", name.empty() ? std::string("profile") : name);
    data.Set("Minutes", gate::kShareOpenLasts / 60);
  }
  renderTemplate(w, "share", std::move(data));
}

// The button's answer: one open counted, a cookie that covers it, and the page.
void OpenPost(ResponseWriter& w, Request& r, const std::string& token) {
  auto running = Resolve(r, true);
  if (!running) return lib::http::ServerError(w, running.error().reason);
  // Pressed again while its open runs (the back button): no second open.
  if (*running) return lib::http::Redirect(w, r, "/share/" + token, 303);
  auto found = Resolve(r, false);
  if (!found) return lib::http::ServerError(w, found.error().reason);
  if (!*found) return NoLink(w, r);
  // No open is spent on a profile the console cannot make now (409 says why).
  if (!ProfileOrConflict(w, *(*found)->config, (*found)->peer)) return;
  auto key = gate::ShareLinksOfProcess().Open(token, NowSeconds());
  if (!key) {
    lib::log::Print("share link: an open could not be kept: " + key.error().reason);
    return lib::http::ServerError(w, "the open could not be recorded: " + key.error().reason);
  }
  if (key->empty()) return NoLink(w, r);
  lib::http::SetCookie(w, lib::http::Cookie{.name = std::string(kGrantCookie), .value = *key,
                                            .path = "/share/" + token, .maxAge = int(gate::kShareOpenLasts),
                                            .secure = r.tls, .httpOnly = true, .sameSite = "Strict"});
  lib::log::Printf("share link: peer {} opened from {}, opens left: {}", lib::log::Quote((*found)->peer.Name),
                   r.RemoteIP(), (*found)->link.opensLeft - 1);
  lib::http::Redirect(w, r, "/share/" + token, 303);
}

// The QR image or the profile of a running open.
void ShareFile(ResponseWriter& w, Request& r, bool qr) {
  if (Throttled(w, r)) return;
  auto running = Resolve(r, true);
  if (!running) return lib::http::ServerError(w, running.error().reason);
  if (!*running) return NoLink(w, r);
  auto text = ProfileOrConflict(w, *(*running)->config, (*running)->peer);
  if (!text) return;
  if (qr) return WriteQR(w, *text, 1, false);
  WriteProfile(w, *text);
}

// The URL of token as the administrator's browser reached this console.
std::string LinkURL(const Request& r, const std::string& token) {
  return std::string(r.tls ? "https://" : "http://") + std::string(r.header.Get("Host")) + "/share/" + token;
}

void MakeLink(ResponseWriter& w, Request& r, const std::string& id) {
  auto read = config::GetConfig();
  if (!read) return lib::http::ServerError(w, read.error().reason);
  const config::Config& c = **read;
  auto peer = std::ranges::find(c.WgPeers, id, &config::WgPeer::ID);
  if (peer == c.WgPeers.end()) return lib::http::Error(w, "Bad Request: unknown peer id", 400);
  auto refuse = [&](std::string why, int status) { ShowStoredPeer(w, r, PageData{{"ShareError", why}}, status); };
  if (peer->PrivateKey.empty() || c.WgSelf.FQDN.empty()) {
    // The page says why it offers no profile, and so no link.
    std::string why = "No link was made: this peer has no profile to share.";
    return ShowStoredPeer(w, r, PageData{{"Message", why}}, 409);
  }
  std::string lifetimeField = OneLineField(r, "lifetime"), opensField = OneLineField(r, "opens");
  auto minutes = lifetimeField.empty() ? gate::kShareDefaultLifetime / 60
                                       : WholeNumber(lifetimeField, 1, gate::kShareMaxLifetime / 60);
  auto opens = opensField.empty() ? 1 : WholeNumber(opensField, 1, gate::kShareMaxOpens);
  if (!minutes || !opens)
    return refuse("A link lasts from 1 minute to 7 days and opens 1 to " + std::to_string(gate::kShareMaxOpens) +
                      " times.", 400);
  auto made = gate::ShareLinksOfProcess().Make(id, peer->PublicKey, *minutes * 60, int(*opens), NowSeconds());
  if (!made) return refuse("No link was made: " + made.error().reason, 409);
  lib::log::Printf("share link: made for peer {}, until {}, opens: {}", lib::log::Quote(peer->Name),
                   display::LocalMinute(made->link.expires), made->link.opensLeft);
  ShowStoredPeer(w, r, PageData{{"ShareLink", LinkURL(r, made->token)}}, 200);
}

}  // namespace

lib::http::Handler ShareHeaders(lib::http::Handler next) {
  return PageHeaders([next = std::move(next)](ResponseWriter& w, Request& r) {
    // The token is in the path: no page it links to, nor any site, learns it.
    w.header().Set("Referrer-Policy", "no-referrer");
    next(w, r);
  });
}

void PeerShare(ResponseWriter& w, Request& r) {
  std::string id = r.Var("id");
  if (r.method != "POST") return lib::http::Redirect(w, r, "/peer/" + id, 303);
  std::string action = r.PostFormValue("action");
  if (action == "make") return MakeLink(w, r, id);
  if (action != "revoke") return lib::http::Error(w, "Bad Request: unknown action", 400);
  std::string link = OneLineField(r, "link");
  if (gate::ShareLinksOfProcess().Revoke(id, link)) lib::log::Printf("share link: {} of peer {} revoked", link, id);
  lib::http::Redirect(w, r, "/peer/" + id, 303);
}

void ShareOpen(ResponseWriter& w, Request& r) {
  if (Throttled(w, r)) return;
  std::string token = r.Var("token");
  if (r.method == "POST") return OpenPost(w, r, token);
  for (bool granted : {true, false}) {
    auto found = Resolve(r, granted);
    if (!found) return lib::http::ServerError(w, found.error().reason);
    if (*found) return ShowShare(w, **found, token, granted);
  }
  NoLink(w, r);
}

void ShareQR(ResponseWriter& w, Request& r) { ShareFile(w, r, true); }
void ShareProfile(ResponseWriter& w, Request& r) { ShareFile(w, r, false); }

tmpl::Value ShareLinksData(const std::string& peerID, const std::string& publicKey) {
  int64_t now = NowSeconds();
  tmpl::List out;
  for (const gate::ShareLink& l : gate::ShareLinksOfProcess().OfPeer(peerID, publicKey, now)) {
    bool open = std::ranges::any_of(l.grants, [&](const gate::ShareGrant& g) { return g.until > now; });
    out.push_back(tmpl::Record{{"ID", l.id},
                               {"Made", display::LocalMinute(l.made)},
                               {"Expires", display::LocalMinute(l.expires)},
                               {"OpensLeft", int64_t{l.opensLeft}},
                               {"Open", open}});
  }
  return out;
}

}  // namespace handlers
