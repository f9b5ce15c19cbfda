// The configuration record and its one JSON file: the records, reading (with
// defaults on first start), writing in the file's fixed layout, and the three
// operations on the peer list. Records are values; every reader has its copy.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace config {

// One endpoint: the server's own (Config::WgSelf) or a client peer.
struct WgPeer {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string WgInterface;
  std::string FQDN;
  std::string PublicIP;
  std::string PrivateKey;
  std::string PublicKey;
  std::string PresharedKey;
  std::string DNS;
  std::string Address;
  std::string ListenPort;
  std::string Endpoint;
  std::string AllowedIPs;
  std::string PostUp;
  std::string PreDown;
  std::string PersistentKeepalive;

  friend bool operator==(const WgPeer&, const WgPeer&) = default;
};

struct Config {
  std::string Username;
  std::string Password;
  std::string GUID;
  int32_t LogLevel = 0;
  std::string Version;
  std::string Updated;
  std::string NetworkCIDR;
  std::string HttpListen;
  std::string WgInterface;
  bool AutoStart = false;
  WgPeer WgSelf;
  std::vector<WgPeer> WgPeers;
  // The file held no list (key absent or null): written back as null until a
  // peer is added.
  bool WgPeersNull = true;

  // Writes the whole record to ConfigFile; the error text, empty on success.
  std::string Save() const;
  // "version" (any letter case) sets Version; then saves, whatever the key.
  void SetValue(const std::string& key, const std::string& value);
  // The peer with this ID, or a brand-new one (not added, nothing saved).
  std::expected<WgPeer, std::string> GetPeer(const std::string& id) const;
  // Replaces the peer with the same ID in place, or appends it; then saves.
  void UpdatePeer(const WgPeer& peer);
  // Removes the first peer with peer.ID and saves; nothing when there is none.
  void DeletePeer(const WgPeer& peer);

  friend bool operator==(const Config&, const Config&) = default;
};

// The default record with a new server identity, saved once.
std::expected<Config, std::string> NewConfig();
// The file decoded; the empty record when it cannot be read (nothing logged).
Config ReadConfig();
// The file decoded; created with defaults when it does not exist.
Config GetConfig();

// The file's exact text for a record, and the record for a text (the decoding
// error, if any, in *error; the record as far as it was decoded).
std::string Encode(const Config& c);
Config Decode(std::string_view text, std::string* error);

}  // namespace config
