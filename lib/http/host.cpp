/*
 * Decides from the Host field whether a request is meant for this server, and answers the others
 * before the wrapped handler runs. KnownHostOnly asks KnownHost, which settles missing and
 * repeated fields itself and passes a single one through HostName to the caller's predicate. The
 * predicate therefore sees one spelling of a name, whatever case, port or brackets the client
 * sent. IsHostName and LocalLinkName work on plain names and take no part in that check.
 */
#include "lib/http/host.h"

#include <cctype>

#include "lib/text/text.h"

namespace lib::http {
namespace {

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Letters, digits, '-', '.' and '_': what a DNS name or an IPv4 literal holds.
bool NameChars(std::string_view s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Hex digits, ':' and '.': an IPv6 literal without a zone.
bool V6Chars(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return true;
}

// Whether what follows the name is nothing or ":" and a port.
bool PortPart(std::string_view rest) {
  if (rest.empty()) return true;
  // Six bytes are the colon and up to five digits. A bare ":" passes too, because AllDigits holds
  // for an empty string.
  return rest.front() == ':' && rest.size() <= 6 && AllDigits(rest.substr(1));
}

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

bool Known(std::string_view value, const NamePredicate& known) {
  std::optional<std::string> name = HostName(value);
  return name && known(*name);
}

}  // namespace

std::optional<std::string> HostName(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string_view name;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || !PortPart(host.substr(close + 1))) return std::nullopt;
    name = host.substr(1, close - 1);
    if (name.empty() || !V6Chars(name)) return std::nullopt;
  } else {
    // The first colon ends the name, so an IPv6 literal needs its brackets: for "::1" the rest is
    // "::1" itself, and ":1" is not a port.
    size_t colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos && !PortPart(host.substr(colon))) return std::nullopt;
    if (name.empty() || !NameChars(name)) return std::nullopt;
    // The size test keeps a lone "." from becoming an empty name.
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  }
  return lib::text::LowerASCII(std::string(name));
}

bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (;;) {
    size_t dot = name.find('.');
    // With no dot left, substr takes the whole remainder as the last label. A trailing dot leaves
    // an empty one, which IsLabel refuses.
    if (!IsLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

std::string LocalLinkName(std::string_view hostName) {
  std::string_view label = hostName.substr(0, hostName.find('.'));
  return label.empty() ? std::string() : std::string(label) + ".local";
}

bool KnownHost(const Request& r, const NamePredicate& known) {
  std::vector<std::string_view> hosts = r.header.Values("Host");
  if (hosts.size() > 1) return false;
  if (hosts.empty()) return r.version < 11;
  return Known(hosts.front(), known);
}

Handler KnownHostOnly(NamePredicate known, Handler next) {
  return [known = std::move(known), next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!KnownHost(r, known)) {
      return Error(w, "421 Misdirected Request: this server does not answer to that name", 421);
    }
    next(w, r);
  };
}

}  // namespace lib::http
