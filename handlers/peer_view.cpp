#include "handlers/peer_view.h"

#include "internal/wgconf/wg_text.h"

namespace handlers {

std::string ClientConf(const config::Config& c, config::WgPeer peer) {
  peer.DNS = c.WgSelf.DNS;
  return wgconf::GenerateWGConf(peer, {c.WgSelf});
}

std::string ConfigName(std::string_view name) {
  std::string out;
  for (unsigned char ch : name) {
    if (ch == ' ' || ch == '*') {
      out += '-';
    } else if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || ch == '-' || ch == '_') {
      out += static_cast<char>(ch);
    } else if (ch >= 'A' && ch <= 'Z') {
      out += static_cast<char>(ch - 'A' + 'a');
    }
    // Anything else, every byte of a non-ASCII character included, is dropped.
  }
  return out;
}

}  // namespace handlers
