// The reference copy of the server view under /etc/wireguard: its path, the
// names of its half-written copies, and its writing, which never replaces a
// file the console did not write.
#pragma once
#include <string>
#include <string_view>

#include "config/config.h"

namespace wgconf {

// The WireGuard folder: the reference file, and the server's key file of
// older versions and the preshared key files (device/key_file.h).
inline constexpr std::string_view kWgDir = "/etc/wireguard";

// "/etc/wireguard/<iface>.conf"
std::string WgConfPath(std::string_view iface);

// Whether name is that of a reference file being written, for any interface
// name the file could have: "<iface>.conf.tmp-" and six letters or digits.
// Found at start, it was left by an interrupted write and holds the server's
// private key.
bool IsReferenceTempName(std::string_view name);

// Writes three comment lines and the server view of c to WgConfPath(c.WgInterface),
// mode 0600 (also when the file was wider), through a temporary file and a
// rename. Only a file this console wrote (its first comment line) is written
// over: any other regular file there is first kept as "<path>.before-tarnvel"
// (".1", ".2"... when taken), mode and owner as they were, and logged; a
// link, folder or other kind of file is left as it is and nothing written.
// The error text, empty on success; nothing is written for an interface name
// that cannot name a file in that folder.
std::string WriteWGconf(const config::Config& c);

// WriteWGconf of the configuration as stored now, one writer at a time. Called
// after a save: whichever of two overlapping saves writes last, the file
// follows the last stored configuration. The error text, empty on success.
std::string RefreshWGconf();

}  // namespace wgconf
