#include "internal/wgconf/wg_quick.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "config/identity.h"
#include "internal/net/address_pool.h"
#include "internal/net/reach.h"
#include "internal/wgconf/wg_text.h"
#include "lib/text/text.h"

namespace wgconf {

namespace {

constexpr size_t kMaxNameBytes = 64;

std::unexpected<lib::Error> At(int line, const std::string& why) {
  return lib::Fail("line " + std::to_string(line) + ": " + why);
}

std::string Trim(std::string_view v) { return std::string(lib::text::TrimSpace(v)); }

std::string Lower(std::string_view v) { return lib::text::LowerASCII(std::string(v)); }

// The comma-separated items of a value, blanks around them dropped, as texts.
std::vector<std::string> Items(std::string_view v) {
  std::vector<std::string_view> items = lib::text::ListItems(v);
  return {items.begin(), items.end()};
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

bool IsKey(std::string_view v) { return config::PublicKeyOf(std::string(v)).has_value(); }

bool IsNumber(std::string_view v, int lo, int hi) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size() && n >= lo && n <= hi;
}

// The text of a comment line: the leading #s and blanks and any control
// characters dropped.
std::string CommentText(std::string_view comment) {
  while (!comment.empty() && (comment.front() == '#' || comment.front() == ' ' || comment.front() == '\t')) {
    comment.remove_prefix(1);
  }
  return Trim(lib::text::StripControl(std::string(comment)));
}

std::string Bounded(std::string name) {
  if (name.size() > kMaxNameBytes) name.resize(kMaxNameBytes);
  return name;
}

// "Name = Bob" or "Name: Bob" gives Bob; anything else nothing.
std::string NameLine(const std::string& text) {
  if (Lower(text.substr(0, 4)) != "name") return {};
  std::string rest = Trim(std::string_view(text).substr(4));
  if (rest.empty() || (rest.front() != '=' && rest.front() != ':')) return {};
  return Bounded(Trim(std::string_view(rest).substr(1)));
}

// The first word of text, lower-cased, and what follows it.
std::pair<std::string, std::string> FirstWord(const std::string& text) {
  size_t blank = text.find_first_of(" \t");
  if (blank == std::string::npos) return {Lower(text), {}};
  return {Lower(text.substr(0, blank)), Trim(std::string_view(text).substr(blank))};
}

// A marker word that other tools put around a peer: "begin", "BEGIN_PEER"...
bool IsMarker(const std::string& word, std::string_view kind) {
  return word == kind || (word.starts_with(kind) && word.size() > kind.size() &&
                          (word[kind.size()] == '_' || word[kind.size()] == '-'));
}

// "BEGIN_PEER alice" or "begin alice" gives alice.
std::string BeginMarker(const std::string& text) {
  auto [word, rest] = FirstWord(text);
  return IsMarker(word, "begin") ? Bounded(rest) : std::string();
}

// A comment that can be a name by itself: not a key commented out
// ("# PostUp = ..."), not an end marker, not empty.
bool IsPlainComment(const std::string& text) {
  auto [word, rest] = FirstWord(text);
  return !text.empty() && text.find('=') == std::string::npos && !(IsMarker(word, "end") && !rest.empty());
}

// The comments that belong to one section, as written.
struct SectionComments {
  std::vector<std::string> above;  // since the previous section's last key
  std::string onHeader;
  std::vector<std::string> below;  // after the header, before the first key
};

// The section's name from its comments: a "Name =" or "Name:" line anywhere
// among them, else a begin marker, else a lone comment (the header's own,
// else the one comment above or below it).
std::string NameOfComments(const SectionComments& sc) {
  std::vector<std::string> all;
  for (const std::string& c : sc.above) all.push_back(CommentText(c));
  if (!sc.onHeader.empty()) all.push_back(CommentText(sc.onHeader));
  for (const std::string& c : sc.below) all.push_back(CommentText(c));
  for (const auto& pick : {NameLine, BeginMarker}) {
    for (const std::string& text : all) {
      if (std::string name = pick(text); !name.empty()) return name;
    }
  }
  if (std::string text = CommentText(sc.onHeader); IsPlainComment(text)) return Bounded(text);
  std::vector<std::string> plain;
  for (const auto* list : {&sc.above, &sc.below}) {
    for (const std::string& c : *list) {
      if (std::string text = CommentText(c); IsPlainComment(text)) plain.push_back(text);
    }
  }
  return plain.size() == 1 ? Bounded(plain.front()) : std::string();
}

// Host and port of an endpoint ("vpn.example.com:51820", "[fd00::9]:51820").
std::optional<std::pair<std::string, std::string>> SplitEndpoint(std::string_view v) {
  size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = v.substr(0, colon), port = v.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    if (!net::IsIPAddress(host)) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (host.empty() || !IsNumber(port, 1, 65535)) return std::nullopt;
  for (char ch : host) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '/' || ch == ',') return std::nullopt;
  }
  return std::pair{std::string(host), std::string(port)};
}

// Whether a word means something to a shell that the runner, which cuts a
// line at blanks and runs the words as they are, does not do: pipes,
// redirections, variables, substitutions, quotes, escapes, globs, a leading
// ~, brace expansion; at the start of a command also an assignment, a
// negation or a group.
bool NeedsShell(const std::string& word, bool first) {
  if (word.find_first_of("|&$`<>()'\"\\*?[") != std::string::npos || word.starts_with('~')) return true;
  size_t open = word.find('{');
  if (open != std::string::npos) {
    size_t close = word.find('}', open);
    std::string_view inside = close == std::string::npos ? "" : std::string_view(word).substr(open, close - open);
    if (inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos) return true;
  }
  if (!first) return false;
  size_t eq = word.find('=');
  bool assignment = eq != std::string::npos && eq > 0 &&
                    word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") == eq;
  return assignment || word == "!" || word == "{" || word == "}";
}

// The words of one command, blanks of any length between them.
std::vector<std::string> Words(std::string_view command) {
  std::vector<std::string> words;
  while (true) {
    size_t start = command.find_first_not_of(" \t");
    if (start == std::string_view::npos) return words;
    command.remove_prefix(start);
    size_t end = command.find_first_of(" \t");
    words.emplace_back(command.substr(0, end));
    if (end == std::string_view::npos) return words;
    command.remove_prefix(end);
  }
}

// The commands of one PostUp, PreDown or PostDown value that run the same
// without a shell: the value cut at each ;, each command's words joined by
// single spaces. What needs a shell is named in notes and left out; a value
// with quotes or escapes is left out whole, since its ; may be quoted.
std::vector<std::string> CarriedCommands(int n, std::string_view key, const std::string& value,
                                         std::vector<std::string>& notes) {
  std::vector<std::string> out;
  auto drop = [&](std::string_view what) {
    notes.push_back("line " + std::to_string(n) + ": " + std::string(key) + " \"" + std::string(what) +
                    "\" is not kept: it needs a shell (| & $ ` ( ) < > quotes and the like), and the console runs "
                    "these lines without one");
  };
  if (value.find_first_of("'\"\\") != std::string::npos) {
    drop(value);
    return out;
  }
  std::string_view rest = value;
  while (true) {
    size_t semi = rest.find(';');
    std::vector<std::string> words = Words(rest.substr(0, semi));
    bool shell = false;
    for (size_t i = 0; i < words.size() && !shell; ++i) shell = NeedsShell(words[i], i == 0);
    std::string command;
    for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
    if (shell) {
      drop(command);
    } else if (!command.empty()) {
      out.push_back(command);
    }
    if (semi == std::string_view::npos) return out;
    rest.remove_prefix(semi + 1);
  }
}

void Append(std::string& lines, const std::vector<std::string>& commands) {
  for (const std::string& c : commands) lines += (lines.empty() ? "" : "\n") + c;
}

// The section being read.
struct Section {
  enum Kind { None, Interface, Peer } kind = None;
  int line = 0;
  SectionComments comments;         // what names it
  bool keyed = false;                // a key was read in it
  std::map<std::string, int> seen;   // single-valued keys already given, with their line
  config::WgPeer record;
  std::vector<std::string> addresses;  // [Interface] Address items
  std::vector<std::string> postDown;   // [Interface] PostDown lines, run after PreDown's
};

class Parser {
 public:
  lib::Result<WgQuickFile> Run(std::string_view text);

 private:
  lib::Result<void> Line(int n, std::string_view line);
  lib::Result<void> Header(int n, std::string_view header, std::string_view comment);
  lib::Result<void> Close();
  lib::Result<void> InterfaceKey(int n, const std::string& key, const std::string& value);
  lib::Result<void> PeerKey(int n, const std::string& key, const std::string& value);
  lib::Result<void> CheckPeers();

  WgQuickFile out_;
  Section cur_;
  bool haveInterface_ = false;
  std::vector<std::string> pending_;  // comment lines since the last key
};

lib::Result<WgQuickFile> Parser::Run(std::string_view text) {
  if (text.size() > kMaxWgQuickBytes) {
    return lib::Fail("the file is larger than " + std::to_string(kMaxWgQuickBytes >> 20) + " MiB");
  }
  int n = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++n;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) return At(n, "the file holds a NUL byte: it is not a text file");
    if (auto ok = Line(n, line); !ok) return lib::Fail(ok.error());
  }
  if (auto ok = Close(); !ok) return lib::Fail(ok.error());
  if (!haveInterface_) return lib::Fail("no [Interface] section: this is not a wg-quick configuration file");
  if (auto ok = CheckPeers(); !ok) return lib::Fail(ok.error());
  return std::move(out_);
}

lib::Result<void> Parser::Line(int n, std::string_view line) {
  size_t hash = line.find('#');
  std::string_view comment = hash == std::string_view::npos ? std::string_view() : line.substr(hash);
  std::string body = Trim(line.substr(0, hash));
  if (body.empty()) {
    if (comment.empty()) return {};
    if (cur_.kind != Section::None && !cur_.keyed) {
      cur_.comments.below.emplace_back(comment);
    } else {
      pending_.emplace_back(comment);
    }
    return {};
  }
  if (body.front() == '[') return Header(n, body, comment);
  size_t eq = body.find('=');
  if (eq == std::string::npos) return At(n, "\"" + body + "\" is neither a section header nor key = value");
  std::string key = Lower(Trim(std::string_view(body).substr(0, eq)));
  std::string value = Trim(std::string_view(body).substr(eq + 1));
  pending_.clear();
  if (cur_.kind == Section::None) return At(n, "a key before the first section");
  cur_.keyed = true;
  if (key != "postup" && key != "predown" && key != "postdown" && key != "preup" && cur_.seen.contains(key)) {
    return At(n, Trim(std::string_view(body).substr(0, eq)) + " is given twice in this section (first on line " +
                     std::to_string(cur_.seen[key]) + ")");
  }
  cur_.seen.emplace(key, n);
  return cur_.kind == Section::Interface ? InterfaceKey(n, key, value) : PeerKey(n, key, value);
}

lib::Result<void> Parser::Header(int n, std::string_view header, std::string_view comment) {
  if (auto ok = Close(); !ok) return ok;
  std::string kind = Lower(header);
  cur_ = Section{};
  cur_.line = n;
  cur_.comments.above = std::move(pending_);
  cur_.comments.onHeader = std::string(comment);
  pending_.clear();
  if (kind == "[interface]") {
    if (haveInterface_) return At(n, "a second [Interface] section");
    haveInterface_ = true;
    cur_.kind = Section::Interface;
  } else if (kind == "[peer]") {
    cur_.kind = Section::Peer;
  } else {
    return At(n, "unknown section " + std::string(header) + " (a wg-quick file has [Interface] and [Peer])");
  }
  return {};
}

lib::Result<void> Parser::InterfaceKey(int n, const std::string& key, const std::string& value) {
  config::WgPeer& s = cur_.record;
  if (key == "privatekey") {
    auto pub = config::PublicKeyOf(value);
    if (!pub) return At(n, "PrivateKey is not a WireGuard key (44 characters of base64)");
    s.PrivateKey = value;
    s.PublicKey = *pub;
  } else if (key == "address") {
    for (const std::string& item : Items(value)) {
      if (net::CanonicalPrefix(item).empty()) return At(n, "\"" + item + "\" is not an address");
      cur_.addresses.push_back(item);
    }
  } else if (key == "listenport") {
    if (!IsNumber(value, 1, 65535)) return At(n, "ListenPort \"" + value + "\" is not a port from 1 to 65535");
    s.ListenPort = value;
  } else if (key == "dns") {
    std::vector<std::string> servers;
    for (const std::string& item : Items(value)) {
      if (net::IsIPAddress(item)) {
        servers.push_back(item);
      } else {
        out_.notes.push_back("line " + std::to_string(n) + ": DNS search domain " + lib::text::StripControl(item) +
                             " is not kept: the console gives clients DNS servers only");
      }
    }
    s.DNS = Join(servers);
  } else if (key == "postup" || key == "predown" || key == "postdown") {
    const char* name = key == "postup" ? "PostUp" : key == "predown" ? "PreDown" : "PostDown";
    std::string spaced = value;
    std::replace(spaced.begin(), spaced.end(), '\t', ' ');
    std::vector<std::string> commands = CarriedCommands(n, name, lib::text::StripControl(spaced), out_.notes);
    if (key == "postdown") {
      cur_.postDown.insert(cur_.postDown.end(), commands.begin(), commands.end());
    } else {
      Append(key == "postup" ? s.PostUp : s.PreDown, commands);
    }
  } else if (key == "preup" || key == "mtu" || key == "table" || key == "saveconfig" ||
             key == "fwmark") {
    out_.notes.push_back("line " + std::to_string(n) + ": " + key + " is not kept: the console has no such setting");
  } else {
    return At(n, "unknown key in [Interface]");
  }
  return {};
}

lib::Result<void> Parser::PeerKey(int n, const std::string& key, const std::string& value) {
  config::WgPeer& p = cur_.record;
  if (key == "publickey") {
    if (!IsKey(value)) return At(n, "PublicKey is not a WireGuard key (44 characters of base64)");
    p.PublicKey = value;
  } else if (key == "presharedkey") {
    if (!IsKey(value)) return At(n, "PresharedKey is not a WireGuard key (44 characters of base64)");
    p.PresharedKey = value;
  } else if (key == "allowedips") {
    std::vector<std::string> items = Items(value);
    for (const std::string& item : items) {
      if (net::CanonicalPrefix(item).empty()) return At(n, "\"" + item + "\" is not an address or network");
    }
    p.AllowedIPs = Join(items);
  } else if (key == "endpoint") {
    auto ep = SplitEndpoint(value);
    if (!ep) return At(n, "Endpoint \"" + value + "\" is not host:port");
    p.FQDN = ep->first;
    p.ListenPort = ep->second;
  } else if (key == "persistentkeepalive") {
    if (Lower(value) == "off") {
      p.PersistentKeepalive = "0";
    } else if (IsNumber(value, 0, 65535)) {
      p.PersistentKeepalive = value;
    } else {
      return At(n, "PersistentKeepalive \"" + value + "\" is not a number of seconds from 0 to 65535");
    }
  } else {
    return At(n, "unknown key in [Peer]");
  }
  return {};
}

// The section just ended, checked and kept.
// The [Interface] addresses kept: the first IPv4 one, else the first, gives
// the client network; beside an IPv4 one, the first IPv6 address with a
// network, not a link-local one (which every interface has), gives the IPv6
// client network (none: empty). The others are named in notes.
std::pair<std::string, std::string> KeptAddresses(const std::vector<std::string>& addresses, int line,
                                                  std::vector<std::string>& notes) {
  auto v4 = [](const std::string& a) { return a.find(':') == std::string::npos; };
  auto four = std::find_if(addresses.begin(), addresses.end(), v4);
  std::string first = four != addresses.end() ? *four : addresses.front(), second;
  for (const std::string& a : addresses) {
    std::string_view bare = std::string_view(a).substr(0, a.find('/'));
    bool network = !net::NetworkOf(a).ends_with("/128") && !net::IsLinkLocal(bare);
    if (second.empty() && v4(first) && !v4(a) && network) second = a;
  }
  for (const std::string& a : addresses) {
    if (a == first || a == second) continue;
    notes.push_back("line " + std::to_string(line) + ": address " + a +
                    " is not kept: the console holds one server address of each family, each in a network");
  }
  return {first, second};
}

lib::Result<void> Parser::Close() {
  Section s = std::move(cur_);
  cur_ = Section{};
  if (s.kind == Section::Interface) {
    if (s.record.PrivateKey.empty()) return At(s.line, "[Interface] has no PrivateKey");
    if (s.addresses.empty()) return At(s.line, "[Interface] has no Address");
    auto [first, second] = KeptAddresses(s.addresses, s.line, out_.notes);
    out_.network = net::NetworkOf(first);
    if (out_.network.ends_with("/32") || out_.network.ends_with("/128")) {
      return At(s.line, "the address " + first + " gives no client network: write it with its prefix length (such as 10.8.0.1/24)");
    }
    out_.network6 = second.empty() ? std::string() : net::NetworkOf(second);
    // Stored as the console stores it: the bare addresses, the prefixes in the client networks.
    s.record.Address = net::JoinList(net::AddressesOf(second.empty() ? first : first + ", " + second));
    // The stop runs PreDown and then PostDown's lines, all before the interface goes.
    Append(s.record.PreDown, s.postDown);
    out_.server = s.record;
    out_.interfaceLine = s.line;
  } else if (s.kind == Section::Peer) {
    if (s.record.PublicKey.empty()) return At(s.line, "[Peer] has no PublicKey");
    s.record.Name = NameOfComments(s.comments);
    out_.peers.push_back({s.record, s.line});
  }
  return {};
}

// The bare address of an allowed item that names one host ("10.8.0.2/32").
std::string HostOf(const std::string& item) {
  std::string canonical = net::CanonicalPrefix(item);
  size_t slash = canonical.find('/');
  std::string_view len = std::string_view(canonical).substr(slash + 1);
  bool v6 = canonical.find(':') != std::string::npos;
  if (len != (v6 ? "128" : "32")) return {};
  return canonical.substr(0, slash);
}

// Whether the bare address lies in the network.
bool Inside(const std::string& address, const std::string& network) {
  size_t slash = network.find('/');
  return net::NetworkOf(address + network.substr(slash)) == network;
}

bool SameFamily(const std::string& address, const std::string& network) {
  return (address.find(':') == std::string::npos) == (network.find(':') == std::string::npos);
}

// The peer's address in the IPv6 client network beside the IPv4 one: its
// first host route inside it (others of the family are routed networks of
// the peer's, as before the network was kept); empty for none.
std::string HostIn(const std::string& allowed, const std::string& network6) {
  if (network6.empty()) return {};
  for (const std::string& item : Items(allowed)) {
    std::string host = HostOf(item);
    if (!host.empty() && SameFamily(host, network6) && Inside(host, network6)) return host;
  }
  return {};
}

// Each peer's address (its first host route of the client network's family)
// in the client network and not used twice, with its address in the IPv6
// client network beside it; no public key used twice.
lib::Result<void> Parser::CheckPeers() {
  std::map<std::string, int> keys, addresses;
  keys.emplace(out_.server.PublicKey, out_.interfaceLine);
  for (const std::string& a : net::AddressesOf(out_.server.Address)) addresses.emplace(a, out_.interfaceLine);
  auto take = [&](const ImportedPeer& ip, const std::string& host) -> lib::Result<void> {
    if (auto [it, fresh] = addresses.emplace(host, ip.line); !fresh) {
      return At(ip.line, "the address " + host + " is already used on line " + std::to_string(it->second));
    }
    return {};
  };
  for (ImportedPeer& ip : out_.peers) {
    config::WgPeer& p = ip.peer;
    if (auto [it, fresh] = keys.emplace(p.PublicKey, ip.line); !fresh) {
      return At(ip.line, "the public key is already used on line " + std::to_string(it->second));
    }
    for (const std::string& item : Items(p.AllowedIPs)) {
      std::string host = HostOf(item);
      if (host.empty() || !SameFamily(host, out_.network)) continue;
      if (!Inside(host, out_.network)) {
        return At(ip.line, "the address " + host + " is outside the client network " + out_.network);
      }
      if (auto taken = take(ip, host); !taken) return taken;
      p.Address = host;
      break;
    }
    if (std::string six = HostIn(p.AllowedIPs, out_.network6); !six.empty()) {
      if (auto taken = take(ip, six); !taken) return taken;
      p.Address += (p.Address.empty() ? "" : ", ") + six;
    }
  }
  return {};
}

}  // namespace

std::string WithInterface(std::string lines, const std::string& iface) {
  if (iface.empty()) return lines;
  for (size_t at = 0; (at = lines.find("%i", at)) != std::string::npos; at += iface.size()) {
    lines.replace(at, 2, iface);
  }
  return lines;
}

lib::Result<WgQuickFile> ParseWgQuick(std::string_view text) { return Parser().Run(text); }

std::string PeerPlace(const WgQuickFile& f, const ImportedPeer& p) {
  return f.fromDevice ? "the peer " + p.peer.PublicKey + " of " + f.iface : "line " + std::to_string(p.line);
}

namespace {

// A refusal of the import at a peer of f, or at its [Interface].
std::unexpected<lib::Error> RefusedAt(const WgQuickFile& f, const ImportedPeer& p, const std::string& why) {
  return lib::Fail(PeerPlace(f, p) + ": " + why);
}
std::unexpected<lib::Error> RefusedAtInterface(const WgQuickFile& f, const std::string& why) {
  return f.fromDevice ? lib::Fail("the [Interface] of " + f.iface + ": " + why) : At(f.interfaceLine, why);
}

}  // namespace

lib::Result<std::vector<std::string>> ImportWgQuick(config::Config& c, const WgQuickFile& f,
                                                    const net::HostNetworks& host) {
  std::set<std::string> keys, addresses;
  for (const config::WgPeer& p : c.WgPeers) {
    keys.insert(p.PublicKey);
    for (std::string& a : net::AddressesOf(p.Address)) addresses.insert(std::move(a));
  }
  config::Config next = c;
  std::vector<std::string> ids;
  int number = 0;
  for (const ImportedPeer& ip : f.peers) {
    ++number;
    if (keys.contains(ip.peer.PublicKey)) return RefusedAt(f, ip, "the public key is already used by a stored peer");
    for (const std::string& a : net::AddressesOf(ip.peer.Address)) {
      if (addresses.contains(a)) return RefusedAt(f, ip, "the address " + a + " is already used by a stored peer");
    }
    auto fresh = config::NewWgPeer();
    if (!fresh) return lib::Fail(fresh.error());
    config::WgPeer p = *fresh;
    p.Name = ip.peer.Name.empty() ? "Peer " + std::to_string(number) : ip.peer.Name;
    p.PrivateKey.clear();
    p.PublicKey = ip.peer.PublicKey;
    p.PresharedKey = ip.peer.PresharedKey;
    p.Address = ip.peer.Address;
    p.AllowedIPs = ip.peer.AllowedIPs;
    p.FQDN = ip.peer.FQDN;
    if (!ip.peer.ListenPort.empty()) p.ListenPort = ip.peer.ListenPort;
    p.PersistentKeepalive = ip.peer.PersistentKeepalive.empty() ? "0" : ip.peer.PersistentKeepalive;
    // Its device keeps a profile the console never made: whatever the
    // server's choice, the board goes on forwarding for it as before.
    p.Reach = "custom";
    next.WgPeers.push_back(p);
    ids.push_back(p.ID);
  }
  if (auto bad = net::AddedPeersContradiction(next, c.WgPeers.size(), host)) {
    return RefusedAt(f, f.peers[bad->peer - c.WgPeers.size()], bad->why);
  }
  for (auto [now, was] : {std::pair{&f.network, &c.NetworkCIDR}, std::pair{&f.network6, &c.NetworkCIDR6}}) {
    if (now->empty() || net::NetworkOf(*now) == net::NetworkOf(*was)) continue;
    if (std::string why = net::ClientNetworkContradiction(*now, host); !why.empty()) return RefusedAtInterface(f, why);
  }
  next.WgPeersNull = false;
  next.NetworkCIDR = f.network;
  next.NetworkCIDR6 = f.network6;
  config::WgPeer& s = next.WgSelf;
  s.PrivateKey = f.server.PrivateKey;
  s.PublicKey = f.server.PublicKey;
  s.Address = f.server.Address;
  s.ListenPort = f.server.ListenPort.empty() ? config::kDefaultListenPort : f.server.ListenPort;
  s.DNS = f.server.DNS;
  // wg-quick's %i is the interface's name; the console runs the lines as they stand.
  s.PostUp = WithInterface(f.server.PostUp, next.WgInterface);
  s.PreDown = WithInterface(f.server.PreDown, next.WgInterface);
  if (std::string why = net::ImportedServerContradiction(c, next); !why.empty()) return RefusedAtInterface(f, why);
  c = std::move(next);
  return ids;
}

}  // namespace wgconf
