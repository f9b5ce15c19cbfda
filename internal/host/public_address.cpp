#include "internal/host/public_address.h"

#include "internal/net/address_pool.h"
#include "lib/fs/file.h"

namespace host {
namespace {

constexpr char kIfInet6[] = "/proc/net/if_inet6";
// IFA_F_* of if_inet6's flags column.
constexpr unsigned kTemporary = 0x01, kDeprecated = 0x20, kTentative = 0x40;

// 32 hex digits as an IPv6 address in canonical text; empty when they are not.
std::string HexAddress(std::string_view hex) {
  if (hex.size() != 32) return {};
  std::string text;
  for (size_t i = 0; i < 32; i += 4) text += (i == 0 ? "" : ":") + std::string(hex.substr(i, 4));
  return net::CanonicalAddress(text);
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return out;
}

}  // namespace

LookupMemo<PublicAddresses>& PublicAddressesOfProcess() {
  static LookupMemo<PublicAddresses> memo(GetPublicAddresses, kPublicIPWait, kPublicIPRemember,
                                          kPublicIPRememberFailure);
  return memo;
}

PublicAddresses GetPublicAddressesRemembered() { return PublicAddressesOfProcess().Get(); }

std::string GetPublicIPRemembered() {
  PublicAddresses a = GetPublicAddressesRemembered();
  if (!a.v4.empty() || a.v6.empty()) return a.v4;
  return PreferredPublicAddress(a, StableIPv6Addresses(GetDefaultDevice6()));
}

std::vector<std::string> StableIPv6Addresses(std::string_view procText, std::string_view device) {
  std::vector<std::string> out;
  for (std::string_view rest = procText; !rest.empty();) {
    size_t lf = rest.find('\n');
    std::vector<std::string_view> w = Words(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // address, link index, prefix length, scope, flags, name
    if (w.size() != 6 || w[5] != device || w[3] != "00") continue;
    unsigned flags = 0;
    try {
      flags = static_cast<unsigned>(std::stoul(std::string(w[4]), nullptr, 16));
    } catch (const std::exception&) {
      continue;
    }
    if (flags & (kTemporary | kDeprecated | kTentative)) continue;
    if (std::string a = HexAddress(w[0]); !a.empty()) out.push_back(a);
  }
  return out;
}

std::vector<std::string> StableIPv6Addresses(std::string_view device) {
  if (device.empty()) return {};
  auto text = lib::fs::ReadRegularFile(kIfInet6, 1 << 20);
  return text ? StableIPv6Addresses(*text, device) : std::vector<std::string>{};
}

namespace {

// The first of stable in the /64 of seen: the board's stable address where
// the lookup saw a temporary one of the same network.
std::string StableBeside(const std::string& seen, const std::vector<std::string>& stable) {
  auto p = net::ParseIPPrefix(seen + "/64");
  if (!p) return {};
  for (const std::string& s : stable) {
    auto q = net::ParseIPPrefix(s + "/128");
    if (q && net::Covers(*p, *q)) return s;
  }
  return {};
}

}  // namespace

std::string PreferredPublicAddress(const PublicAddresses& a, const std::vector<std::string>& stable) {
  if (!a.v4.empty() || a.v6.empty()) return a.v4;
  std::string beside = StableBeside(a.v6, stable);
  return beside.empty() ? a.v6 : beside;
}

std::string IPv6PublicNote(const std::string& seen6, const std::vector<std::string>& stable, const std::string& port) {
  if (seen6.empty()) return {};
  std::string beside = StableBeside(seen6, stable);
  std::string name = beside.empty() || beside == net::CanonicalAddress(seen6)
                         ? "its stable address (not a temporary one)"
                         : "its stable address, " + beside;
  return "Over IPv6 the lookup sees " + seen6 +
         ", as a rule a temporary (privacy) address of the board, which changes: an AAAA record should name " + name +
         ". An IPv6 router does no port forward: it needs a firewall pinhole that lets UDP port " + port +
         " in to the board's address.";
}

}  // namespace host
