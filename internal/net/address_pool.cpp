#include "internal/net/address_pool.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <algorithm>
#include <unordered_set>

#include "config/config.h"
#include "lib/text/text.h"

namespace net {

namespace {

using Prefix = IPPrefix;
using Bytes = std::array<uint8_t, 16>;

lib::Result<Prefix> ParsePrefix(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return lib::Fail("netip.ParsePrefix(\"" + std::string(text) + "\"): " + std::string(why));
  };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string ip(text.substr(0, slash));
  std::string_view bitsText = text.substr(slash + 1);
  Prefix p;
  if (ip.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, ip.c_str(), p.addr.data()) != 1) return fail("bad address");
  } else {
    if (inet_pton(AF_INET6, ip.c_str(), p.addr.data()) != 1) return fail("bad address");
    p.len = 16;
  }
  bool leadingZero = bitsText.size() > 1 && bitsText[0] == '0';
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), p.bits);
  if (bitsText.empty() || leadingZero || ec != std::errc() ||
      end != bitsText.data() + bitsText.size() || p.bits < 0 ||
      p.bits > static_cast<int>(p.len * 8)) {
    return fail("bad bits after slash: \"" + std::string(bitsText) + "\"");
  }
  return p;
}

// Whether p is an IPv6 address of the form ::ffff:a.b.c.d.
bool IsV4Mapped(const Prefix& p) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return p.len == 16 && std::equal(kMapped, kMapped + 12, p.addr.begin());
}

// Go's form of an address: dotted IPv4; IPv6 per RFC 5952, with an IPv4-mapped
// address as ::ffff:a.b.c.d.
std::string Text(const Prefix& p) {
  char buf[INET6_ADDRSTRLEN];
  if (p.len == 4) {
    char* end = buf;
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) *end++ = '.';
      end = std::to_chars(end, buf + sizeof buf, p.addr[i]).ptr;
    }
    return std::string(buf, end);
  }
  if (IsV4Mapped(p)) {
    inet_ntop(AF_INET, p.addr.data() + 12, buf, sizeof buf);
    return std::string("::ffff:") + buf;
  }
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(p.addr[2 * i] << 8 | p.addr[2 * i + 1]);
  int best = -1, bestLen = 1;  // a run of one zero word is not shortened
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    char hex[8];
    auto r = std::to_chars(hex, hex + sizeof hex, w[i], 16);
    out.append(hex, r.ptr);
  }
  return out;
}

// The netmask byte of a prefix whose remaining bits, from this byte on, are bits.
uint8_t MaskByte(int bits) { return bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits)); }

// Whether a lies in the network of p (its leading bits equal).
bool InNetwork(const Prefix& p, const std::array<uint8_t, 16>& a) {
  int bits = p.bits;
  for (size_t i = 0; i < p.len && bits > 0; ++i, bits -= 8) {
    if ((p.addr[i] & MaskByte(bits)) != (a[i] & MaskByte(bits))) return false;
  }
  return true;
}

// The next address; false at the end of the address space.
bool Next(std::array<uint8_t, 16>& a, size_t len) {
  for (size_t i = len; i-- > 0;) {
    if (++a[i] != 0) return true;
  }
  return false;
}

}  // namespace

lib::Result<std::vector<std::string>> IPsInCIDR(std::string_view cidr) {
  auto p = ParsePrefix(cidr);
  if (!p) return lib::Fail(p.error());
  std::vector<std::string> out;
  size_t hostBits = p->len * 8 - static_cast<size_t>(p->bits);
  out.reserve(hostBits > 16 ? kMaxPoolAddresses + 1 : size_t{1} << hostBits);
  Prefix cur = *p;
  // Collect one past the usable addresses: the last one collected is dropped
  // below, being either the network's last address or beyond the cap.
  while (out.size() < kMaxPoolAddresses + 1) {
    if (!Next(cur.addr, cur.len) || !InNetwork(*p, cur.addr)) break;
    out.push_back(Text(cur));
  }
  if (!out.empty() && out.size() <= kMaxPoolAddresses) out.pop_back();  // the network's last
  if (out.size() > kMaxPoolAddresses) out.pop_back();                   // beyond the cap
  return out;
}

std::vector<std::string> AddressesOf(std::string_view address) {
  std::vector<std::string> out;
  for (const Prefix& p : ParseIPList(address)) out.push_back(AddressText(p));
  return out;
}

std::vector<std::string> IPsInUse(const config::Config& c) {
  std::vector<std::string> out = AddressesOf(c.WgSelf.Address);
  for (const auto& peer : c.WgPeers) {
    std::vector<std::string> held = AddressesOf(peer.Address);
    out.insert(out.end(), held.begin(), held.end());
  }
  return out;
}

namespace {

// The addresses the entries of inUse hold, canonical, for a pool of one family.
std::unordered_set<std::string> UsedAddresses(const std::vector<std::string>& inUse) {
  std::unordered_set<std::string> used;
  for (const std::string& entry : inUse) {
    for (const Prefix& p : ParseIPList(entry)) used.insert(AddressText(p));
  }
  return used;
}

// The last address of p's network.
Bytes LastOf(const Prefix& p) {
  Bytes a = p.addr;
  int bits = p.bits;
  for (size_t i = 0; i < p.len; ++i, bits -= 8) {
    a[i] |= static_cast<uint8_t>(~MaskByte(bits));
  }
  return a;
}

}  // namespace

std::vector<std::string> FreeAddresses(std::string_view cidr, const std::vector<std::string>& inUse) {
  auto pool = IPsInCIDR(cidr);
  if (!pool) return {};
  std::unordered_set<std::string> used = UsedAddresses(inUse);
  std::vector<std::string> out;
  out.reserve(pool->size());
  for (auto& a : *pool) {
    if (!used.contains(a)) out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> IPsAvailable(const config::Config& c) {
  return FreeAddresses(c.NetworkCIDR, IPsInUse(c));
}

namespace {

// The addresses of p's family that an entry takes (an address with an
// optional prefix length, or several separated by commas), as numbers.
void AddUsed(std::vector<Bytes>& used, const Prefix& p, std::string_view entry) {
  for (const Prefix& u : ParseIPList(entry)) {
    if (u.len == p.len) used.push_back(u.addr);
  }
}

// The lowest address of p's pool (one above the written address to one below
// the network's last, as IPsInCIDR lists it) that is not in used: a walk past
// the used numbers in order, never through the pool.
std::optional<std::string> FirstNotUsed(const Prefix& p, std::vector<Bytes> used) {
  Bytes candidate = p.addr, last = LastOf(p);
  if (!Next(candidate, p.len) || candidate >= last) return std::nullopt;
  std::sort(used.begin(), used.end());
  for (const Bytes& u : used) {
    if (u < candidate) continue;
    if (u != candidate) break;
    if (!Next(candidate, p.len) || candidate >= last) return std::nullopt;
  }
  Prefix free = p;
  free.addr = candidate;
  return Text(free);
}

}  // namespace

namespace {

// The bit (0 the lowest) of a number right-aligned in 16 bytes.
bool BitOf(const Bytes& number, size_t bit) { return (number[15 - bit / 8] >> (bit % 8) & 1) != 0; }

// The host bits of p's address, as a number right-aligned in 16 bytes.
Bytes HostNumber(const Prefix& p) {
  Bytes out{};
  int bits = p.bits;
  for (size_t i = 0; i < p.len; ++i, bits -= 8) {
    out[16 - p.len + i] = static_cast<uint8_t>(p.addr[i] & ~MaskByte(bits));
  }
  return out;
}

// The address of network n with that host number; none when it does not fit.
std::optional<Prefix> WithHostNumber(const Prefix& n, const Bytes& number) {
  for (size_t bit = n.len * 8 - static_cast<size_t>(n.bits); bit < 128; ++bit) {
    if (BitOf(number, bit)) return std::nullopt;
  }
  Prefix out = NetworkPart(n);
  for (size_t i = 0; i < n.len; ++i) out.addr[i] |= number[16 - n.len + i];
  out.bits = static_cast<int>(n.len * 8);
  return out;
}

// The pair in to of an address of from, both parsed.
std::optional<Prefix> Paired(const Prefix& address, const Prefix& from, const Prefix& to) {
  if (address.len != from.len || !InNetwork(from, address.addr)) return std::nullopt;
  return WithHostNumber(to, HostNumber(Prefix{address.addr, address.len, from.bits}));
}

}  // namespace

std::string PairedAddress(std::string_view address, std::string_view from, std::string_view to) {
  auto a = ParseIPPrefix(address);
  auto f = ParsePrefix(from);
  auto t = ParsePrefix(to);
  if (!a || !f || !t) return {};
  auto pair = Paired(*a, *f, *t);
  return pair ? Text(*pair) : std::string();
}

std::string MovedToNetwork6(std::string_view address, std::string_view network, std::string_view was6,
                            std::string_view now6) {
  if (NetworkOf(was6) == NetworkOf(now6)) return std::string(address);
  auto old = ParsePrefix(was6);
  std::vector<std::string> kept;
  std::string four;
  bool six = false;
  for (std::string_view item : lib::text::ListItems(address)) {
    auto p = ParseIPPrefix(item);
    if (p && p->len == 16 && old && InNetwork(*old, p->addr)) continue;
    if (p && p->len == 16) six = true;
    if (p && p->len == 4 && four.empty()) four = AddressText(*p);
    kept.emplace_back(item);
  }
  std::string pair = six || four.empty() || now6.empty() ? std::string() : PairedAddress(four, network, now6);
  if (!pair.empty()) kept.push_back(pair);
  std::string out;
  for (const std::string& item : kept) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string MissingPair(std::string_view address, const config::Config& c) {
  if (c.NetworkCIDR6.empty()) return {};
  std::vector<IPPrefix> held = ParseIPList(address);
  bool four = std::any_of(held.begin(), held.end(), [](const IPPrefix& p) { return p.len == 4; });
  bool six = std::any_of(held.begin(), held.end(), [](const IPPrefix& p) { return p.len == 16; });
  if (four == six) return {};
  for (const IPPrefix& p : held) {
    std::string pair = four ? PairedAddress(AddressText(p), c.NetworkCIDR, c.NetworkCIDR6)
                            : PairedAddress(AddressText(p), c.NetworkCIDR6, c.NetworkCIDR);
    if (!pair.empty()) return pair;
  }
  return {};
}

std::string HostPrefixes(std::string_view address) {
  std::string out;
  for (const IPPrefix& p : ParseIPList(address)) {
    IPPrefix host = p;
    host.bits = static_cast<int>(p.len * 8);
    out += (out.empty() ? "" : ", ") + PrefixText(host);
  }
  return out;
}

std::string ClientNetworks(std::string_view network, std::string_view network6) {
  return network6.empty() ? std::string(network) : std::string(network) + ", " + std::string(network6);
}

bool HoldsEveryPair(std::string_view from, std::string_view to) {
  auto f = ParsePrefix(from);
  auto t = ParsePrefix(to);
  return f && t && t->len * 8 - static_cast<size_t>(t->bits) >= f->len * 8 - static_cast<size_t>(f->bits);
}

std::optional<std::string> FirstFreeAddress(std::string_view cidr, const std::vector<std::string>& inUse) {
  auto p = ParsePrefix(cidr);
  if (!p) return std::nullopt;
  std::vector<Bytes> used;
  for (const std::string& entry : inUse) AddUsed(used, *p, entry);
  return FirstNotUsed(*p, std::move(used));
}

namespace {

// The addresses of the other client network that an entry takes, as the
// addresses of p they pair with.
void AddPairsUsed(std::vector<Bytes>& used, const Prefix& p, const Prefix& other, std::string_view entry) {
  for (const Prefix& u : ParseIPList(entry)) {
    if (auto pair = Paired(u, other, p)) used.push_back(pair->addr);
  }
}

}  // namespace

std::optional<std::string> FirstFreeAddress(const config::Config& c) {
  auto p = ParsePrefix(c.NetworkCIDR);
  if (!p) return std::nullopt;
  auto six = c.NetworkCIDR6.empty() ? std::nullopt : ParseIPPrefix(c.NetworkCIDR6);
  if (six && (six->len != 16 || p->len != 4)) six.reset();
  std::vector<Bytes> used;
  used.reserve((c.WgPeers.size() + 1) * (six ? 2 : 1));
  auto add = [&](const std::string& entry) {
    AddUsed(used, *p, entry);
    if (six) AddPairsUsed(used, *p, *six, entry);
  };
  add(c.WgSelf.Address);
  for (const auto& peer : c.WgPeers) add(peer.Address);
  return FirstNotUsed(*p, std::move(used));
}

namespace {

// An address with an optional prefix length, the length made explicit.
lib::Result<Prefix> ParseAddressOrPrefix(std::string_view text) {
  std::string withBits(text);
  if (withBits.find('/') == std::string::npos) withBits += withBits.find(':') == std::string::npos ? "/32" : "/128";
  return ParsePrefix(withBits);
}

}  // namespace

std::string CanonicalPrefix(std::string_view text) {
  auto p = ParseIPPrefix(text);
  return p ? PrefixText(*p) : std::string();
}

namespace {

std::string CanonicalItem(std::string_view item) {
  std::string canonical = CanonicalPrefix(item);
  return canonical.empty() ? std::string(item) : canonical;
}

}  // namespace

std::string CanonicalList(std::string_view list) {
  std::string out;
  for (std::string_view item : lib::text::ListItems(list)) out += (out.empty() ? "" : ", ") + CanonicalItem(item);
  return out;
}

std::vector<std::string> ItemsNotIn(std::string_view list, std::string_view other) {
  std::unordered_set<std::string> theirs;
  for (std::string_view item : lib::text::ListItems(other)) theirs.insert(CanonicalItem(item));
  std::vector<std::string> out;
  for (std::string_view item : lib::text::ListItems(list)) {
    if (!theirs.contains(CanonicalItem(item))) out.emplace_back(item);
  }
  return out;
}

std::string NetworkOf(std::string_view text) {
  auto p = ParseIPPrefix(text);
  return p ? PrefixText(NetworkPart(*p)) : std::string();
}

std::optional<IPPrefix> ParseIPPrefix(std::string_view text) {
  auto p = ParseAddressOrPrefix(text);
  if (!p) return std::nullopt;
  return *p;
}

std::vector<IPPrefix> ParseIPList(std::string_view list) {
  std::vector<IPPrefix> out;
  for (std::string_view item : lib::text::ListItems(list)) {
    if (auto p = ParseIPPrefix(item)) out.push_back(*p);
  }
  return out;
}

std::string PrefixText(const IPPrefix& p) { return Text(p) + "/" + std::to_string(p.bits); }

std::string AddressText(const IPPrefix& p) { return Text(p); }

IPPrefix NetworkPart(IPPrefix p) {
  int bits = p.bits;
  for (size_t i = 0; i < p.len; ++i, bits -= 8) {
    p.addr[i] &= MaskByte(bits);
  }
  return p;
}

bool SameAddress(const IPPrefix& a, const IPPrefix& b) { return a.len == b.len && a.addr == b.addr; }

bool Covers(const IPPrefix& outer, const IPPrefix& inner) {
  return outer.len == inner.len && outer.bits <= inner.bits && InNetwork(outer, inner.addr);
}

bool Overlap(const IPPrefix& a, const IPPrefix& b) { return Covers(a, b) || Covers(b, a); }

bool CoverFamily(const std::vector<IPPrefix>& networks, size_t len) {
  std::vector<std::pair<Bytes, Bytes>> ranges;  // first and last address
  for (const IPPrefix& n : networks) {
    if (n.len == len) ranges.emplace_back(NetworkPart(n).addr, LastOf(n));
  }
  std::sort(ranges.begin(), ranges.end());
  Bytes next{};  // the lowest address not yet covered
  for (const auto& [first, last] : ranges) {
    if (first > next) return false;
    if (last < next) continue;
    next = last;
    if (!Next(next, len)) return true;  // up to the family's last address
  }
  return false;
}

bool IsIPAddress(std::string_view text) {
  return text.find('/') == std::string_view::npos && !CanonicalPrefix(text).empty();
}

std::string CanonicalAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  text = text.substr(0, text.find('%'));  // a zone names no address of its own
  if (text.find('/') != std::string_view::npos) return {};
  auto p = ParseIPPrefix(text);
  if (!p) return {};
  if (IsV4Mapped(*p)) {
    IPPrefix v4;
    std::copy(p->addr.begin() + 12, p->addr.end(), v4.addr.begin());
    return Text(v4);
  }
  return Text(*p);
}

bool IsLinkLocal(std::string_view text) {
  text = text.substr(0, text.find('%'));
  auto a = IsIPAddress(text) ? ParseIPPrefix(text) : std::nullopt;
  static const IPPrefix kV4 = *ParseIPPrefix("169.254.0.0/16"), kV6 = *ParseIPPrefix("fe80::/10");
  return a && (Covers(kV4, *a) || Covers(kV6, *a));
}

std::pair<std::string, std::string> CIDRtoNetmask(std::string_view cidr) {
  auto p = ParsePrefix(cidr);
  if (!p || p->len != 4) return {};
  uint32_t mask = p->bits == 0 ? 0 : ~uint32_t{0} << (32 - p->bits);
  std::string netmask = std::to_string(mask >> 24) + "." + std::to_string(mask >> 16 & 255) + "." +
                        std::to_string(mask >> 8 & 255) + "." + std::to_string(mask & 255);
  return {Text(*p), netmask};
}

}  // namespace net
