// A peer's configuration as it leaves the console: the profile text, the QR
// image shown on the peer page, and the same image as a download, with the
// answers that carry them (the share links give the same). Any method is
// answered as GET. No profile goes out while the server has no public name,
// nor for an imported peer, whose private key the console never had.
#include <optional>

#include "config/config.h"
#include "handlers/handlers.h"
#include "handlers/peer_view.h"
#include "lib/http/message.h"
#include "lib/log/log.h"
#include "lib/qr/qr_png.h"

namespace handlers {

namespace {

constexpr int kQrPixels = 320;

constexpr std::string_view kNoPublicName =
    "Conflict: the server has no public name or address, so this profile could not connect. "
    "Set \"Public DNS Name or IP\" on the server page first.";

constexpr std::string_view kNoPrivateKey =
    "Conflict: this peer was imported and the console does not hold its private key, so it cannot make "
    "its profile. The device keeps the configuration it already has.";

}  // namespace

std::optional<std::string> ProfileOrConflict(ResponseWriter& w, const config::Config& c, const config::WgPeer& peer) {
  if (c.WgSelf.FQDN.empty()) {
    lib::http::Error(w, kNoPublicName, 409);
    return std::nullopt;
  }
  if (peer.PrivateKey.empty()) {
    lib::http::Error(w, kNoPrivateKey, 409);
    return std::nullopt;
  }
  return ClientConf(c, peer);
}

namespace {

// The client view of the peer named by the path: a stored one, or a fresh
// record (a key pair stored nowhere) for an id that is not stored. Answered
// here, and empty, when there is none to give.
std::optional<std::string> PeerConf(ResponseWriter& w, const Request& r) {
  auto read = config::GetConfig();
  if (!read) {
    lib::http::ServerError(w, read.error().reason);
    return std::nullopt;
  }
  config::SharedConfig c = *read;
  auto peer = c->GetPeer(r.Var("id"));
  if (!peer) {
    lib::http::ServerError(w, peer.error().reason);
    return std::nullopt;
  }
  return ProfileOrConflict(w, *c, *peer);
}

}  // namespace

void WriteQR(ResponseWriter& w, const std::string& text, int quietZone, bool attachment) {
  auto png = lib::qr::PngOf(text, kQrPixels, quietZone);
  if (!png) {
    lib::log::Print("QR code: " + png.error().reason + " (" + std::to_string(text.size()) + " bytes)");
    return lib::http::ServerError(w, png.error().reason + "; download the profile instead");
  }
  w.header().Set("Content-Type", "image/png");
  if (attachment) w.header().Set("Content-Disposition", "attachment");
  // The image holds the peer's private key: never kept by the browser or a proxy.
  w.header().Set("Cache-Control", "no-store");
  w.Write(*png);
}

void WriteProfile(ResponseWriter& w, const std::string& text) {
  // The profile holds the peer's private key: the page's no-store stays.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Content-Disposition", "attachment");
  w.Write(text);
}

void PeerDownloadQR(ResponseWriter& w, Request& r) {
  auto conf = PeerConf(w, r);
  if (!conf) return;
  WriteQR(w, *conf, 1, false);
}

void PeerDownloadConfigFile(ResponseWriter& w, Request& r) {
  auto conf = PeerConf(w, r);
  if (!conf) return;
  if (r.Var("fn").ends_with(".png")) return WriteQR(w, *conf, 0, true);
  WriteProfile(w, *conf);
}

}  // namespace handlers
