// A client peer record as the peer tests need it: a key, an allowed list and
// the enabled flag, every other field empty.
#pragma once
#include <string>

#include "config/config.h"

namespace testing_host {

inline config::WgPeer Peer(const std::string& key, const std::string& allowed, bool enabled = true) {
  config::WgPeer p;
  p.PublicKey = key;
  p.AllowedIPs = allowed;
  p.Enabled = enabled;
  return p;
}

}  // namespace testing_host
