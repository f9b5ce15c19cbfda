/*
 * Collects the host facts a client profile needs, then hands them with the peer to
 * wgconf::ProfileText, and separately reduces peer names to file-name stems.
 */
#include "handlers/peer_view.h"

#include "handlers/reach_fields.h"
#include "internal/firewall/table.h"
#include "internal/wgconf/profile.h"

namespace handlers {

std::string ClientConf(const config::Config& c, config::WgPeer peer) {
  net::Reach r = net::ReachOf(c, peer);
  wgconf::ProfileFacts facts;
  // Detection runs only for reach Home without a stored list; otherwise detectedHome keeps its
  // default.
  if (r == net::Reach::Home && c.WgSelf.HomeNetworks.empty()) facts.detectedHome = firewall::DetectHomeNetworks(c);
  facts.boardAnswersDNS = BoardAnswersDNSFor(c, r);
  return wgconf::ProfileText(c, std::move(peer), facts);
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
  // Empty when every character was dropped, as for a name wholly in Cyrillic.
  return out;
}

}  // namespace handlers
