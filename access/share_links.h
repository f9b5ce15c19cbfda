// Links that hand one peer's profile to a device without a login, for a while
// and a few opens. A link is a token of 256 bits from the system's random
// source, given out once; only its SHA-256 is kept, with the peer it shows,
// that peer's public key when it was made (a peer whose keys changed since
// has no live link), the expiry and the opens left. An open is counted once,
// and gives the browser that made it a grant of its own (another random key,
// kept hashed) that covers the page, its QR code and its download for
// kShareOpenLasts. The links live in a small state file beside the
// configuration, rewritten through a rename at every change, so an open
// counted stays counted across a restart; a missing or damaged file means no
// links. Their number is bounded, and a link gone dead (expired or used up,
// its grants over) is dropped at the next change.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/login_throttle.h"
#include "access/secret_token.h"
#include "lib/error/error.h"

namespace gate {

inline constexpr int64_t kShareDefaultLifetime = 3600;     // seconds
inline constexpr int64_t kShareMaxLifetime = 7 * 86400;    // seconds
inline constexpr int kShareMaxOpens = 10;
inline constexpr size_t kShareMaxLinks = 256;              // live links, all peers together
inline constexpr int64_t kShareOpenLasts = 300;            // seconds one open covers
inline constexpr size_t kMaxShareStateBytes = 1024 * 1024;

struct ShareGrant {
  std::string hash;  // hex SHA-256 of the grant key
  int64_t until = 0;
  friend bool operator==(const ShareGrant&, const ShareGrant&) = default;
};

struct ShareLink {
  std::string id;         // 16 hex digits: names the link on the peer page, not secret
  std::string hash;       // hex SHA-256 of the token
  std::string peerID;
  std::string publicKey;  // the peer's when the link was made
  int64_t made = 0, expires = 0;
  int opensLeft = 0;
  std::vector<ShareGrant> grants;

  // Whether an open may still be counted at now.
  bool Openable(int64_t now) const { return opensLeft > 0 && now < expires; }
  // Whether anything can still come of it: an open, or a grant still running.
  bool Live(int64_t now) const;
  friend bool operator==(const ShareLink&, const ShareLink&) = default;
};

// Whether text has the form of a token (kSecretTokenLength of A-Z a-z 0-9 - _).
bool WellFormedToken(std::string_view text);

// The state file's text, and the links read back from it (an error naming
// the line for anything else).
std::string EncodeShareLinks(const std::vector<ShareLink>& links);
lib::Result<std::vector<ShareLink>> DecodeShareLinks(std::string_view text);

class ShareLinks {
 public:
  // The links kept in the file at path, read at once; a missing file is no
  // links, a damaged one is logged and counts as none.
  explicit ShareLinks(std::string path);

  struct Made {
    std::string token;
    ShareLink link;
  };
  // A new link to peer for lifetime seconds and opens opens, from now.
  // Refused past kShareMaxLinks live links, or when the file cannot be written.
  lib::Result<Made> Make(const std::string& peerID, const std::string& publicKey, int64_t lifetime, int opens,
                         int64_t now);
  // The link of token while it can be opened.
  std::optional<ShareLink> FindOpenable(std::string_view token, int64_t now);
  // Counts one open of token's link and gives the grant key for it; empty
  // when the link cannot be opened (any more); fails when the count cannot
  // be kept in the file (it stays counted).
  lib::Result<std::string> Open(std::string_view token, int64_t now);
  // The link of token while grantKey is one of its running grants.
  std::optional<ShareLink> FindGranted(std::string_view token, std::string_view grantKey, int64_t now);
  // Drops the link named id of peerID (false: there was none); drops every
  // link of peerID but those made for keepKey (all of them when it is
  // empty). A file that cannot be written is logged: the links are gone from
  // this process all the same.
  bool Revoke(const std::string& peerID, const std::string& id);
  void RevokePeer(const std::string& peerID, std::string_view keepKey = {});
  // The live links of peerID made for publicKey, the oldest first.
  std::vector<ShareLink> OfPeer(const std::string& peerID, const std::string& publicKey, int64_t now);
  // Every link kept, for tests.
  std::vector<ShareLink> All();

 private:
  ShareLink* FindLocked(std::string_view token);
  void PruneLocked(int64_t now);
  lib::Result<void> SaveLocked();
  void SaveOrLogLocked();

  const std::string path_;
  std::mutex mutex_;
  std::vector<ShareLink> links_;
};

// The state file: "tarnvel-links.state" in the configuration file's folder.
std::string ShareLinksFile();
// The process's links, read from ShareLinksFile at first use.
ShareLinks& ShareLinksOfProcess();
// The pace of requests for links that are none (unknown, used, expired,
// revoked): five free per source, then each further one waits 1 s, 2 s ...
// up to 60 s.
LoginThrottle& ShareThrottleOfProcess();

}  // namespace gate
