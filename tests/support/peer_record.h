// The tests' records of peers and of the server, built the way the console
// stores them, so that a test names only what it is about.
#pragma once
#include <string>

#include "config/config.h"

namespace testing_host {

// A client peer as the peer tests need it: a key, an allowed list and
// the enabled flag, every other field empty.
inline config::WgPeer Peer(const std::string& key, const std::string& allowed, bool enabled = true) {
  config::WgPeer p;
  p.PublicKey = key;
  p.AllowedIPs = allowed;
  p.Enabled = enabled;
  return p;
}

struct ClientFields {
  std::string id{}, name{}, address{}, publicKey{}, privateKey{};
  bool enabled = true;
};

// A client peer as the peer page stores one: its one address, and that
// address alone as its allowed list.
inline config::WgPeer Client(const ClientFields& f) {
  config::WgPeer p;
  p.ID = f.id;
  p.Name = f.name;
  p.Enabled = f.enabled;
  p.PrivateKey = f.privateKey;
  p.PublicKey = f.publicKey;
  p.Address = f.address;
  p.AllowedIPs = f.address + (f.address.find(':') == std::string::npos ? "/32" : "/128");
  return p;
}

struct ServerFields {
  std::string id{}, address{}, network{}, fqdn{}, publicKey{}, privateKey{};
};

// The server's own record as first-run setup makes it: "WG Server", enabled,
// listening on 51820, no keep-alive; the client network is its allowed list.
inline config::WgPeer Server(const ServerFields& f) {
  config::WgPeer s;
  s.ID = f.id;
  s.Name = "WG Server";
  s.Enabled = true;
  s.PrivateKey = f.privateKey;
  s.PublicKey = f.publicKey;
  s.Address = f.address;
  s.ListenPort = "51820";
  s.AllowedIPs = f.network;
  s.FQDN = f.fqdn;
  s.PersistentKeepalive = "0";
  return s;
}

}  // namespace testing_host
