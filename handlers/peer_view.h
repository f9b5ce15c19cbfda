// What the peer page, the peer downloads and the share links show of one
// peer: its client view (the peer's profile, with the server's DNS), the
// configuration name that its file names are made from, and the answers that
// carry the profile and its QR image.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "lib/http/message.h"
#include "lib/template/value.h"

namespace handlers {

// The client view of peer: the peer with the server's DNS as [Interface],
// the server as its one [Peer], allowing what the peer's reach allows
// (wgconf/profile.h), with the home networks and the board's DNS as the
// host has them now.
std::string ClientConf(const config::Config& c, config::WgPeer peer);

// The file-name stem of a peer name: spaces and asterisks become "-", every
// character but ASCII letters, digits, "-" and "_" goes, letters in lower
// case ("Bob's iPhone *2" gives "bobs-iphone--2").
std::string ConfigName(std::string_view name);

// The client view of peer as it leaves the console, or, answered here with
// 409, why none goes out: a profile without the server's public name could
// not connect, and an imported peer's private key the console never had.
std::optional<std::string> ProfileOrConflict(lib::http::ResponseWriter& w, const config::Config& c,
                                             const config::WgPeer& peer);
// The QR image of text with a quiet zone of quietZone modules, kept by no
// cache (it holds the private key), as a download when attachment; a text
// the symbol cannot hold is answered with an error line, never an empty image.
void WriteQR(lib::http::ResponseWriter& w, const std::string& text, int quietZone, bool attachment);
// The page of the stored peer of the path's "id", with extra values for its
// template (a share link just made, why none was) and status.
void ShowStoredPeer(lib::http::ResponseWriter& w, lib::http::Request& r, const lib::tmpl::Map& extra, int status);

// The profile text as a download.
void WriteProfile(lib::http::ResponseWriter& w, const std::string& text);

}  // namespace handlers
