/*
 * Reads posted fields into clean one-line text and decides whether each value can be used. A rule
 * returns an empty string for a usable value and otherwise the sentence to show. CheckField runs a
 * single-value rule and files its sentence under the field's name; ErrorsData then hands the
 * collected map to the template, and AsStoredWarnings rewords it for values already saved.
 * FormKeys stands apart: it returns a key pair or a failure. The rules only judge and never alter
 * the value.
 */
#include "handlers/form_fields.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "internal/net/address_pool.h"
#include "lib/http/host.h"
#include "lib/text/base64.h"
#include "lib/text/text.h"

namespace handlers {

std::string OneLineField(const lib::http::Request& r, std::string_view name) {
  // Control bytes go before the trim, so that a space shielded by one at either end is trimmed as
  // well.
  std::string clean = lib::text::StripControl(r.PostFormValue(name));
  return std::string(lib::text::TrimSpace(clean));
}

std::string PublicNameField(const lib::http::Request& r, std::string_view name) {
  std::string v = OneLineField(r, name);
  if (v.size() > 2 && v.front() == '[' && v.back() == ']' && net::IsIPAddress(v.substr(1, v.size() - 2)) &&
      v.find(':') != std::string::npos) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

bool IsWgKey(std::string_view text) {
  // 32 bytes encode to 43 characters and one '='. Text ending in "==" also passes this line but
  // holds only 31 bytes, which the size test after decoding refuses.
  if (text.size() != 44 || text.back() != '=') return false;
  auto raw = lib::text::Base64Decode(text);
  if (!raw || raw->size() != 32) return false;
  // Only the canonical text: the padding bits of the last character are zero.
  return lib::text::Base64(*raw) == text;
}

lib::Result<config::KeyPair> FormKeys(const std::string& privateKey,
                                                     const std::string& publicKey) {
  if (privateKey.empty() && publicKey.empty()) return config::NewKeyPair();
  if (!privateKey.empty() && !IsWgKey(privateKey)) {
    return lib::Fail("The private key is not a WireGuard key (44 characters of base64).");
  }
  if (!publicKey.empty() && !IsWgKey(publicKey)) {
    return lib::Fail("The public key is not a WireGuard key (44 characters of base64).");
  }
  // The private key is present and well formed here, since two empty values returned at the top
  // and a malformed key was refused above.
  if (publicKey.empty()) {
    auto derived = config::PublicKeyOf(privateKey);
    if (!derived) return std::unexpected(derived.error());
    return config::KeyPair{privateKey, *derived};
  }
  return config::KeyPair{privateKey, publicKey};
}

}  // namespace handlers

namespace handlers {

namespace {

std::string Quoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

}  // namespace

void CheckField(FieldErrors& errors, const char* field, std::string_view value, FieldRule rule, Blank blank) {
  if (value.empty() && blank == Blank::Allowed) return;
  // emplace keeps the first message of a field, so a later check under the same name does not
  // replace it. With Blank::Refused an empty value goes to the rule like any other.
  if (std::string why = rule(value); !why.empty()) errors.emplace(field, std::move(why));
}

lib::tmpl::Value ErrorsData(const FieldErrors& errors) {
  lib::tmpl::Map m;
  for (const auto& [field, message] : errors) m.Set(field, message);
  m.zero = std::string();
  return m;
}

// The map is taken by value, so a caller that passes a named map keeps its original messages.
FieldErrors AsStoredWarnings(FieldErrors errors) {
  for (auto& [field, message] : errors) message = "The stored value cannot be used: " + message;
  return errors;
}

std::string CheckPort(std::string_view v) {
  int port = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  // from_chars alone would take "080", "-5" or the start of "80a"; the first-character, range and
  // end tests refuse them. The empty test must come first, because front() needs a character.
  bool ok = !v.empty() && v.front() != '0' && ec == std::errc() && end == v.data() + v.size() && port >= 1 &&
            port <= 65535;
  return ok ? std::string() : "Enter a port number from 1 to 65535.";
}

std::string CheckAddress(std::string_view v) {
  std::vector<std::string_view> items = lib::text::SplitList(v);
  std::vector<net::IPPrefix> parsed;
  for (std::string_view item : items) {
    if (auto p = net::ParseIPPrefix(item)) parsed.push_back(*p);
  }
  // Items that failed to parse were not added, so a shorter parsed list means at least one was
  // bad.
  if (parsed.size() != items.size() || items.empty() || items.size() > 2) {
    return "Enter an IPv4 or IPv6 address, with a prefix length if you like (such as 10.6.0.1 or 10.6.0.1/24), "
           "or one of each separated by a comma.";
  }
  if (parsed.size() == 2 && parsed[0].len == parsed[1].len) {
    return "Enter one address of each family at most (such as 10.6.0.7/32, fd00::7/128).";
  }
  return {};
}

std::string CheckNetworks(std::string_view v) {
  for (std::string_view item : lib::text::SplitList(v)) {  // an empty item is refused
    std::string canonical = net::CanonicalPrefix(item);
    if (canonical.empty()) {
      return Quoted(item) + " is not a network: enter networks in CIDR notation separated by commas "
             "(such as 10.6.0.0/24, fd00::/64).";
    }
    if (std::string network = net::NetworkOf(item); network != canonical) {
      return Quoted(item) + " has host bits set: the network is " + network + ".";
    }
  }
  return {};
}

// The family is not tested here; CheckNetworkPair insists on IPv4 when an IPv6 network is given
// beside it.
std::string CheckClientNetwork(std::string_view v) {
  // With its '/', the text parses as the pool's network; no pool is listed.
  if (v.find('/') == std::string_view::npos || !net::ParseIPPrefix(v)) {
    return "The client network is not a network in CIDR notation (such as 10.6.0.0/24).";
  }
  // The slash is part of the match, so that "/10" or "/20" is not mistaken for a zero prefix.
  if (v.ends_with("/0")) {
    return "The client network cannot cover every address; choose a private network such as 10.6.0.0/24.";
  }
  if (!net::FirstFreeAddress(v, {})) return "The client network has no address for clients; choose a larger one.";
  return {};
}

std::string CheckClientNetwork6(std::string_view v) {
  // A bare address would parse too, so text without a '/' is turned away before parsing.
  auto p = v.find('/') == std::string_view::npos ? std::nullopt : net::ParseIPPrefix(v);
  if (!p || p->len != 16) {
    return "The IPv6 client network is not an IPv6 network in CIDR notation (such as fd12:3456:789a::/64).";
  }
  if (p->bits == 0) return "The IPv6 client network cannot cover every address; choose a unique local /64.";
  if (!net::FirstFreeAddress(v, {})) return "The IPv6 client network has no address for clients; choose a larger one.";
  return {};
}

std::string CheckNetworkPair(std::string_view v4, std::string_view v6) {
  auto four = net::ParseIPPrefix(v4);
  if (!four || four->len != 4) return "An IPv6 client network goes beside an IPv4 one: the client network is not IPv4.";
  if (!net::HoldsEveryPair(v4, v6)) {
    return "The IPv6 client network is smaller than the IPv4 one: each client address takes the same host number "
           "in both, so choose a shorter prefix (such as /64).";
  }
  return {};
}

std::string CheckDNSServers(std::string_view v) {
  for (std::string_view item : lib::text::SplitList(v)) {  // an empty item is refused
    if (!net::IsIPAddress(item)) {
      return Quoted(item) + " is not an IP address: enter DNS servers as IP addresses separated by commas "
             "(such as 1.1.1.1, 8.8.8.8).";
    }
  }
  return {};
}

std::string CheckPublicName(std::string_view v) {
  // An IPv6 address has to come without brackets, the form PublicNameField leaves it in.
  if (net::IsIPAddress(v) || lib::http::IsHostName(v)) return {};
  return "Enter a host name (such as vpn.example.com) or an IP address.";
}

std::string CheckInterfaceName(std::string_view v) {
  constexpr std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_=+.-";
  // Linux limits interface names to 15 bytes. "." and ".." consist of allowed characters but name
  // directories, so they are excluded by hand; '/' is not in the set, which keeps the name a
  // single path component.
  if (!v.empty() && v.size() <= 15 && v != "." && v != ".." && v.find_first_not_of(kAllowed) == std::string_view::npos) {
    return {};
  }
  return "Enter an interface name of 1 to 15 letters, digits or _ = + . - (such as wg1).";
}

}  // namespace handlers
