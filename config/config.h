// The configuration record and its one JSON file: the records, reading (with
// defaults on first start), writing in the file's fixed layout, and the three
// operations on the peer list. The record decoded from the file is immutable
// and shared: every reader holds the same one by pointer; a change copies it
// once, inside UpdateConfig.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "lib/fs/file.h"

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
  // "YYYY-MM-DD": the peer is off the tunnel from the start of that day; empty
  // for never. In the file only when set, so records without one keep their bytes.
  std::string Expires;
  // What the peer reaches through the board: "tunnel", "home", "all" or
  // "custom"; on a peer, empty for the server's choice; on the server, the
  // choice of every peer without one, empty for "custom" (files from before
  // the choice keep their profiles). In the file only when set.
  std::string Reach;
  // The server's home networks, comma-separated; empty for those detected on
  // the board's way out. In the file only when set.
  std::string HomeNetworks;
  // The peer's data quota: Quota the bytes received plus sent that it may use
  // per period, as typed in canonical form ("50 GB", "1.5 GiB"), empty for
  // none; QuotaPeriod "month" (from day QuotaResetDay, "1" to "28"), "week",
  // "day" or "total". In the file only when set.
  std::string Quota;
  std::string QuotaPeriod;
  std::string QuotaResetDay;
  // Speed limits of a client peer, in Mbit/s as typed ("5", "2.5"); empty for
  // none. Down is the board to the peer, up the peer to the board. In the
  // file only when set.
  std::string RateDown;
  std::string RateUp;

  friend bool operator==(const WgPeer&, const WgPeer&) = default;
};

struct Config {
  std::string Username;
  std::string Password;
  // The administrator's second factor (TOTP): the secret in base32, the time
  // step of the last code accepted (decimal) and the SHA-256 of each unused
  // recovery code (hex, comma-separated). All empty while it is off; in the
  // file only when set, so files without it keep their bytes.
  std::string TotpSecret;
  std::string TotpLastStep;
  std::string TotpRecovery;
  std::string GUID;
  int32_t LogLevel = 0;
  std::string Version;
  std::string Updated;
  std::string NetworkCIDR;
  // The IPv6 client network beside NetworkCIDR (each address takes the same
  // host number in both); empty for an IPv4-only tunnel. In the file only
  // when set, so files without it keep their bytes.
  std::string NetworkCIDR6;
  // Whether the board masquerades the IPv6 client network out of its uplink
  // (NAT66): empty for on, "off" for a global prefix routed to the board,
  // whose peers' addresses then go out as they are. In the file only when set.
  std::string Masquerade6;
  std::string HttpListen;
  // host:port of the HTTPS console; empty while it is off. In the file only
  // when set, so files without it keep their bytes.
  std::string HttpsListen;
  std::string WgInterface;
  bool AutoStart = false;
  // Metrics: the hex SHA-256 of the bearer token /metrics answers to; empty
  // while metrics are off. In the file only when set.
  std::string MetricsTokenHash;
  WgPeer WgSelf;
  std::vector<WgPeer> WgPeers;
  // The file held no list (key absent or null): written back as null until a
  // peer is added.
  bool WgPeersNull = true;

  // Writes the whole record to ConfigFile, which the next read then gives
  // without decoding it. Replaces the file whole: a change of what is there
  // goes through UpdateConfig.
  lib::Result<void> Save() const;
  // The peer with this ID, or a brand-new one (not added, nothing saved).
  lib::Result<WgPeer> GetPeer(const std::string& id) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The largest file read or written, wherever it is read or checked (start,
// every page, restore, backup, the command line): 16 MiB. A peer takes 550
// to 700 bytes in the file, so this holds 10,000 peers (some 5.5 MiB) with
// room to spare, about 25,000 in all, while reading and decoding it stays
// within some tens of MiB on a 512 MiB board. A larger file is refused as
// damaged, never read on; a change that would make one is refused and
// writes nothing.
inline constexpr size_t kMaxConfigBytes = size_t{16} << 20;

// The port WireGuard listens on, and a peer's endpoint uses, when the record
// stores none (files written before new servers got it keep loading).
inline constexpr char kDefaultListenPort[] = "51820";
// The record's listen port, or kDefaultListenPort when it stores none.
std::string PortInUse(const WgPeer& p);

// Whether the administrator account exists: both a user name and a hash.
bool IsSetUp(const Config& c);
// Why the record cannot be used as it stands: an account with a user name
// and no password hash, or a hash and no user name, would reopen the
// first-run setup to anyone.
lib::Result<void> CheckAccount(const Config& c);

// The record as every reader holds it: shared, never changed.
using SharedConfig = std::shared_ptr<const Config>;

// The file decoded. A file that exists but cannot be read or decoded, is not
// a regular file (a link to one is followed), is larger than kMaxConfigBytes
// or holds half an account is an error ("<ConfigFile>: <reason>"), logged,
// never replaced by defaults; so is a link to nothing.
// ReadConfig gives the empty record (not set up) for a missing file and
// creates nothing; GetConfig creates a missing file with defaults.
// Each read stats the file (a hand edit, `tarnvel passwd` or an import from
// the command line change it from outside) and, while it is the file last
// decoded or saved by this process, gives that record again, decoding nothing.
lib::Result<SharedConfig> ReadConfig();
lib::Result<SharedConfig> GetConfig();

// The administrator account alone.
struct Account {
  std::string Username;
  std::string Password;    // the bcrypt hash
  std::string TotpSecret;  // empty while the second factor is off
};
// The account as ReadConfig reads it, with the same errors; while the file is
// unchanged since its last read it costs one stat and copies nothing else of
// the record: the session guard asks it on every request.
lib::Result<Account> ReadAccount();
// The stored HttpsListen alone, read the same way: plain HTTP asks it on
// every request while HTTPS is on.
lib::Result<std::string> ReadHttpsListen();
// The server's public name (WgSelf.FQDN) alone, read the same way: the Host
// check asks it for a name that is not one of the host's own.
lib::Result<std::string> ReadPublicName();
// The stored MetricsTokenHash alone, read the same way: every scrape of
// /metrics asks it.
lib::Result<std::string> ReadMetricsTokenHash();

// One read-change-save of the file under the process-wide lock, so that two
// overlapping changes both land: the file is read (created with defaults when
// missing), change runs on the record, and the result is written. A change
// that returns an error writes nothing; neither does a file that cannot be
// read or decoded. The record as saved, or the error; it is also what the
// next read gives, without decoding the file again, while the file is the
// one this save wrote.
using Change = std::function<lib::Result<void>(Config&)>;
lib::Result<SharedConfig> UpdateConfig(const Change& change);

// A whole configuration file put back (a restore): the text is checked as
// start-up checks the file (at most kMaxConfigBytes, decodes, a whole account
// that is set up, an HttpListen), then, under the lock, the file it replaces
// is kept as PreviousPath() (mode 0600, one copy) and the text written in its
// place byte for byte; except that a text without a second factor's secret,
// restored over a file with one, keeps that second factor (secret, last step,
// recovery codes) and is written with it. A refused text changes nothing.
struct Restored {
  bool keptSecondFactor = false;
};
lib::Result<Restored> RestoreConfig(std::string_view text);
// The record without its second factor (secret, last step, recovery codes).
void DropSecondFactor(Config& c);
// ConfigFile + ".previous": the file as it was before the last restore.
std::string PreviousPath();

// What every process changing the file locks (flock) for the whole
// read-change-save: the folder of ConfigFile.
std::string LockPath();

// Start-up housekeeping of the folder of ConfigFile: temporary files left by
// an interrupted save (they hold the password hash and keys) are removed, and
// a configuration file readable by others is narrowed to mode 0600. Logged.
void SecureConfigFiles();
// Narrows the regular file at path to mode 0600 when it grants more, on the
// file opened (a link is followed, nothing else is changed); logged. True when
// there is nothing at path; false, logged, when it is not a regular file.
bool NarrowToOwner(const std::string& path);
// The same for a file already opened from path.
bool NarrowToOwner(lib::fs::RegularFile& file, const std::string& path);

// The file's exact text for a record, and the record for a text (the decoding
// error, if any, in *error; the record as far as it was decoded). Only a JSON
// object decodes: null, a list or a scalar are errors.
std::string Encode(const Config& c);
Config Decode(std::string_view text, std::string* error);
// Whether reading the file Encode(c) gives c again, field for field, and no
// error: every text valid UTF-8 (decoding replaces what is not), no peer list
// marked absent while it holds peers, a whole account or none.
bool ReadsBackAsIs(const Config& c);

}  // namespace config
