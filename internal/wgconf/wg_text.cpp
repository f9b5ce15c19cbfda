/*
 * Renders a server record and its peers as the text of a WireGuard configuration. GenerateWGConf
 * writes the interface section first and then one section per enabled peer, all appended to a
 * single string through Line, which keeps each value on one line. Nothing is validated here, so
 * values go out as the records hold them.
 */
#include "internal/wgconf/wg_text.h"

#include "lib/text/text.h"

namespace wgconf {

namespace {

// "key = value\n" (or "key value\n" for section lines) with any CR or LF of
// the value written as a space.
void Line(std::string& out, std::string_view head, std::string_view value) {
  out += head;
  // A line break inside a name or value would otherwise start a new line that is read as a key or
  // section of its own.
  for (char ch : value) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
  out += '\n';
}

// One "key = piece" line per non-blank line of a multi-line field.
void CommandLines(std::string& out, std::string_view key, std::string_view field) {
  while (!field.empty()) {
    // CRLF leaves an empty piece between its two characters, which the blank check drops: "a\r\nb"
    // gives two lines.
    size_t end = field.find_first_of("\r\n");
    std::string_view piece = lib::text::TrimSpace(field.substr(0, end));
    if (!piece.empty()) Line(out, key, piece);
    field = end == std::string_view::npos ? std::string_view() : field.substr(end + 1);
  }
}

void InterfaceSection(std::string& out, const config::WgPeer& self) {
  Line(out, "[Interface] # ", self.Name);
  Line(out, "PrivateKey = ", self.PrivateKey);
  // Commented out because [Interface] takes no PublicKey; the parser in wg_quick.cpp refuses it as
  // an unknown key.
  Line(out, "# PublicKey = ", self.PublicKey);
  Line(out, "Address = ", self.Address);
  if (!self.ListenPort.empty()) Line(out, "ListenPort = ", self.ListenPort);
  if (!self.DNS.empty()) Line(out, "DNS = ", self.DNS);
  CommandLines(out, "PostUp = ", self.PostUp);
  CommandLines(out, "PreDown = ", self.PreDown);
  out += '\n';
}

void PeerSection(std::string& out, const config::WgPeer& p) {
  Line(out, "[Peer] # ", p.Name);
  Line(out, "PublicKey = ", p.PublicKey);
  Line(out, "AllowedIPs = ", p.AllowedIPs);
  if (p.FQDN.size() >= 2) Line(out, "Endpoint = ", EndpointOf(p));
  // A one-character value writes no line, which covers the "0" an import stores for off.
  if (p.PersistentKeepalive.size() > 1) Line(out, "PersistentKeepalive = ", p.PersistentKeepalive);
  out += '\n';
}

}  // namespace

bool UsableInterfaceName(std::string_view iface) {
  // Linux interface names hold at most 15 bytes plus the closing NUL.
  if (iface.empty() || iface.size() > 15 || iface == "." || iface == "..") return false;
  for (unsigned char ch : iface) {
    if (ch <= ' ' || ch == '/' || ch == ':' || ch == 0x7F) return false;
  }
  return true;
}

std::string GenerateWGConf(const config::WgPeer& self, const std::vector<config::WgPeer>& peers) {
  std::string out;
  out.reserve(256 + peers.size() * 160);
  InterfaceSection(out, self);
  for (const config::WgPeer& p : peers) {
    // The server's own record may be in the list too, and must not become its own peer.
    if (p.ID == self.ID || !p.Enabled) continue;
    PeerSection(out, p);
  }
  return out;
}

std::string EndpointOf(const config::WgPeer& p) {
  if (p.FQDN.empty()) return {};
  // A bare IPv6 host needs brackets to set its colons apart from the port's: fd00::9 with port
  // 51820 gives [fd00::9]:51820.
  bool v6 = p.FQDN.find(':') != std::string::npos && !p.FQDN.starts_with('[');
  return (v6 ? "[" + p.FQDN + "]" : p.FQDN) + ":" + config::PortInUse(p);
}

}  // namespace wgconf
