/*
 * Holds share links in a vector behind one mutex and mirrors it to a line-based text file that is
 * rewritten whole on each save. Tokens and grant keys leave in plain form once, from Make and
 * Open; after that a caller's value is hashed and compared with the stored hashes. Open turns a
 * token into a grant key, which FindGranted then accepts alongside the same token. Methods ending
 * in Locked expect the caller to hold the mutex. A failed write is handled per operation: Make
 * takes its link back, Open keeps the count but withholds the key, and revoking just logs.
 */
#include "access/share_links.h"

#include <sodium.h>

#include <algorithm>
#include <sstream>

#include "config/settings.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"

namespace gate {

namespace {

// Compared as a whole line on reading, so a file with any other number is refused outright instead
// of being half understood.
constexpr std::string_view kHeader = "tarnvel-links 1";
constexpr size_t kIdBytes = 8;
constexpr size_t kGrantBytes = 32;

// n bytes from the system's random source, as raw bytes.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string Hex(std::string_view bytes) {
  // sodium_bin2hex also writes a closing NUL, hence the extra byte that is popped afterwards: 8
  // bytes need a buffer of 17 and give 16 digits.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.pop_back();
  return out;
}

bool IsHex(std::string_view s, size_t length) {
  return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A word of the file: printable ASCII without blanks.
bool IsWord(std::string_view s) {
  return !s.empty() && s.size() <= 256 && std::ranges::all_of(s, [](char c) { return c > ' ' && c < 0x7f; });
}

// Fields are separated by blanks, so an empty public key is written as "-"; left out, it would
// shift the numbers after it by one field. ReadLink turns the dash back into an empty string.
std::string LinkLine(const ShareLink& l) {
  std::ostringstream out;
  out << "link " << l.id << ' ' << l.hash << ' ' << l.peerID << ' ' << (l.publicKey.empty() ? "-" : l.publicKey)
      << ' ' << l.made << ' ' << l.expires << ' ' << l.opensLeft << '\n';
  for (const ShareGrant& g : l.grants) out << "grant " << g.hash << ' ' << g.until << '\n';
  return out.str();
}

// One "link" line's fields after its kind; the reason it is damaged, or empty.
std::string ReadLink(std::istringstream& in, ShareLink& l) {
  in >> l.id >> l.hash >> l.peerID >> l.publicKey >> l.made >> l.expires >> l.opensLeft;
  // fail() catches a missing or non-numeric field. eof() holds only if the last number ends the
  // line, so an eighth field or even a trailing blank is refused.
  if (in.fail() || !in.eof()) return "a link line without its seven fields";
  if (!IsHex(l.id, kIdBytes * 2) || !IsHex(l.hash, 64) || !IsWord(l.peerID) || !IsWord(l.publicKey))
    return "a link line with a bad name, hash, peer or key";
  // Zero opens left is valid here: a used-up link stays in the file while a grant of it may still
  // run.
  if (l.opensLeft < 0 || l.opensLeft > kShareMaxOpens || l.expires < l.made) return "a link line with a bad count";
  if (l.publicKey == "-") l.publicKey.clear();
  return {};
}

std::string ReadGrant(std::istringstream& in, ShareLink* current) {
  ShareGrant g;
  in >> g.hash >> g.until;
  if (in.fail() || !in.eof() || !IsHex(g.hash, 64)) return "a bad grant line";
  if (current == nullptr) return "a grant before any link";
  // Make allows at most kShareMaxOpens opens and each open adds one grant, so a link written by
  // this code never exceeds this.
  if (current->grants.size() >= static_cast<size_t>(kShareMaxOpens)) return "too many grants";
  current->grants.push_back(std::move(g));
  return {};
}

// One line into links; the reason it is damaged, or empty.
std::string ReadLine(const std::string& line, std::vector<ShareLink>& links) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  // A grant belongs to the nearest link line above it, so the order of lines carries meaning. The
  // pointer is used only within this call, before another link can be appended and move the
  // elements.
  if (kind == "grant") return ReadGrant(in, links.empty() ? nullptr : &links.back());
  if (kind != "link") return "an unknown line";
  if (links.size() >= kShareMaxLinks) return "too many links";
  ShareLink l;
  if (std::string why = ReadLink(in, l); !why.empty()) return why;
  links.push_back(std::move(l));
  return {};
}

}  // namespace

// With the last open at 1000 the grant runs until 1300: Openable is already false, yet the link is
// live up to 1299 and must not be pruned before that.
bool ShareLink::Live(int64_t now) const {
  return Openable(now) || std::ranges::any_of(grants, [&](const ShareGrant& g) { return g.until > now; });
}

bool WellFormedToken(std::string_view text) {
  return text.size() == kSecretTokenLength &&
         std::ranges::all_of(text, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::string EncodeShareLinks(const std::vector<ShareLink>& links) {
  std::string out = std::string(kHeader) + "\n";
  for (const ShareLink& l : links) out += LinkLine(l);
  return out + "end\n";
}

lib::Result<std::vector<ShareLink>> DecodeShareLinks(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return lib::Fail("not a links file of version 1");
  std::vector<ShareLink> links;
  for (int number = 2; std::getline(in, line); ++number) {
    if (line == "end") {
      if (in.peek() != std::char_traits<char>::eof()) return lib::Fail("text after its end");
      return links;
    }
    if (std::string why = ReadLine(line, links); !why.empty())
      return lib::Fail("line " + std::to_string(number) + ": " + why);
  }
  return lib::Fail("cut short: no end line");
}

ShareLinks::ShareLinks(std::string path) : path_(std::move(path)) {
  for (const std::string& left : lib::fs::RemoveLeftoverTemps(path_)) lib::log::Print("Share links: removed " + left);
  auto text = lib::fs::ReadRegularFile(path_, kMaxShareStateBytes);
  if (!text) {
    // A missing file is the normal state before the first link is saved, so it passes silently;
    // other read errors are logged.
    if (!text.error().missing) {
      lib::log::Print("Share links: " + path_ + ": " + text.error().reason + "; no link opens");
    }
    return;
  }
  auto links = DecodeShareLinks(*text);
  if (!links) {
    lib::log::Print("Share links: " + path_ + ": " + links.error().reason + "; no link opens");
    return;
  }
  links_ = std::move(*links);
}

lib::Result<ShareLinks::Made> ShareLinks::Make(const std::string& peerID, const std::string& publicKey,
                                               int64_t lifetime, int opens, int64_t now) {
  // Must come before the random bytes are drawn. A repeated call returns 1, so only a negative
  // result is a failure.
  if (sodium_init() < 0) return lib::Fail("no crypto library");
  if (lifetime <= 0 || lifetime > kShareMaxLifetime || opens < 1 || opens > kShareMaxOpens)
    return lib::Fail("a link lasts up to 7 days and up to " + std::to_string(kShareMaxOpens) + " opens");
  std::lock_guard lock(mutex_);
  // Pruning before the count keeps dead links from using up places under the limit.
  PruneLocked(now);
  if (links_.size() >= kShareMaxLinks)
    return lib::Fail(std::to_string(kShareMaxLinks) +
                     " links are live already: revoke some, or wait until they expire");
  SecretToken made = NewSecretToken();
  Made m;
  m.token = made.token;
  m.link = ShareLink{.id = Hex(RandomBytes(kIdBytes)), .hash = made.hash, .peerID = peerID,
                     .publicKey = publicKey, .made = now, .expires = now + lifetime, .opensLeft = opens, .grants = {}};
  links_.push_back(m.link);
  if (auto saved = SaveLocked(); !saved) {
    // The lock has been held since the push, so the last element is still the new link. Links
    // pruned above stay dropped.
    links_.pop_back();
    return lib::Fail(saved.error());
  }
  return m;
}

// The result points into links_: use it only while holding the mutex and before anything adds or
// erases links.
ShareLink* ShareLinks::FindLocked(std::string_view token) {
  if (!WellFormedToken(token)) return nullptr;
  std::string hash = SecretHash(token);
  auto it = std::ranges::find(links_, hash, &ShareLink::hash);
  return it == links_.end() ? nullptr : &*it;
}

// Gives a copy and counts nothing, so looking at a link does not use it up. Open checks again, as
// the link may have changed in between.
std::optional<ShareLink> ShareLinks::FindOpenable(std::string_view token, int64_t now) {
  std::lock_guard lock(mutex_);
  ShareLink* l = FindLocked(token);
  if (l == nullptr || !l->Openable(now)) return std::nullopt;
  return *l;
}

// An empty string is a success value meaning "not openable", so callers must tell it apart from an
// error as well as from a key.
lib::Result<std::string> ShareLinks::Open(std::string_view token, int64_t now) {
  std::lock_guard lock(mutex_);
  ShareLink* l = FindLocked(token);
  if (l == nullptr || !l->Openable(now)) return std::string();
  std::string key = Hex(RandomBytes(kGrantBytes));
  --l->opensLeft;
  std::erase_if(l->grants, [&](const ShareGrant& g) { return g.until <= now; });
  l->grants.push_back(ShareGrant{SecretHash(key), now + kShareOpenLasts});
  // The count is not restored on failure, so a disk that refuses writes cannot yield extra opens.
  if (auto saved = SaveLocked(); !saved) return lib::Fail(saved.error());
  return key;
}

// Openable is deliberately not asked: a grant outlives the last open and the link's expiry. An
// open one second before expiry still covers its full 300 seconds.
std::optional<ShareLink> ShareLinks::FindGranted(std::string_view token, std::string_view grantKey, int64_t now) {
  if (grantKey.size() != kGrantBytes * 2) return std::nullopt;
  std::string hash = SecretHash(grantKey);
  std::lock_guard lock(mutex_);
  ShareLink* l = FindLocked(token);
  if (l == nullptr) return std::nullopt;
  bool granted = std::ranges::any_of(l->grants, [&](const ShareGrant& g) { return g.hash == hash && g.until > now; });
  if (!granted) return std::nullopt;
  return *l;
}

bool ShareLinks::Revoke(const std::string& peerID, const std::string& id) {
  std::lock_guard lock(mutex_);
  // Both must match, so an id paired with another peer drops nothing.
  size_t gone = std::erase_if(links_, [&](const ShareLink& l) { return l.peerID == peerID && l.id == id; });
  if (gone > 0) SaveOrLogLocked();
  return gone > 0;
}

void ShareLinks::RevokePeer(const std::string& peerID, std::string_view keepKey) {
  std::lock_guard lock(mutex_);
  // The test for an empty keepKey is needed because a link stored without a public key would
  // otherwise equal it and be kept.
  auto gone = [&](const ShareLink& l) { return l.peerID == peerID && (keepKey.empty() || l.publicKey != keepKey); };
  if (std::erase_if(links_, gone) > 0) SaveOrLogLocked();
}

// Make appends and erasing keeps the order, which is why the oldest comes first. Links made for
// another key are skipped here but stay stored.
std::vector<ShareLink> ShareLinks::OfPeer(const std::string& peerID, const std::string& publicKey, int64_t now) {
  std::lock_guard lock(mutex_);
  std::vector<ShareLink> out;
  for (const ShareLink& l : links_) {
    if (l.peerID == peerID && l.publicKey == publicKey && l.Live(now)) out.push_back(l);
  }
  return out;
}

std::vector<ShareLink> ShareLinks::All() {
  std::lock_guard lock(mutex_);
  return links_;
}

void ShareLinks::PruneLocked(int64_t now) {
  std::erase_if(links_, [&](const ShareLink& l) { return !l.Live(now); });
}

lib::Result<void> ShareLinks::SaveLocked() {
  return lib::fs::ReplaceFile(path_, EncodeShareLinks(links_), 0600);
}

void ShareLinks::SaveOrLogLocked() {
  if (auto saved = SaveLocked(); !saved) lib::log::Print("Share links: " + saved.error().reason);
}

std::string ShareLinksFile() { return lib::fs::Folder(config::ConfigFile) + "/tarnvel-links.state"; }

// The path is fixed at the first call, so config::ConfigFile must have its final value by then.
ShareLinks& ShareLinksOfProcess() {
  static ShareLinks links(ShareLinksFile());
  return links;
}

LoginThrottle& ShareThrottleOfProcess() {
  // Looking a token up costs one hash: many may be checked at once.
  static LoginThrottle throttle(LoginThrottle::Options{.freeFailures = 5, .maxInFlight = 64});
  return throttle;
}

}  // namespace gate
