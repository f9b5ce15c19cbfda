#include "handlers/console_names.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "internal/host/probes.h"
#include "internal/net/address_pool.h"
#include "lib/text/text.h"

namespace handlers {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kOwnNamesFor = std::chrono::seconds(3);

// One form for every spelling of a name: an address as net::CanonicalAddress
// gives it, any other name as lib::http::HostName does (empty when it is none).
std::string Canonical(std::string_view text) {
  std::string address = net::CanonicalAddress(text);
  return address.empty() ? lib::http::HostName(text).value_or("") : address;
}

// The host part of "host:port", "[v6]:port" or a bare name or address.
std::string HostOf(std::string_view dest) {
  if (std::string address = net::CanonicalAddress(dest); !address.empty()) return address;
  return Canonical(lib::http::HostName(dest).value_or(""));
}

bool SameName(const std::string& name, std::string_view other) {
  return !other.empty() && name == other;
}

std::shared_ptr<const OwnNames> ReadOwnNames() {
  auto own = std::make_shared<OwnNames>();
  own->hostName = host::GetHostName();
  own->addresses = host::GetOwnAddresses();
  return own;
}

// The host's names, read again once they are a few seconds old.
class OwnNamesMemo {
 public:
  std::shared_ptr<const OwnNames> Get() {
    std::lock_guard lock(mu_);
    Clock::time_point now = Clock::now();
    if (!names_ || now - readAt_ >= kOwnNamesFor) {
      names_ = ReadOwnNames();
      readAt_ = now;
    }
    return names_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const OwnNames> names_;
  Clock::time_point readAt_;
};

}  // namespace

bool IsConsoleName(std::string_view name, const OwnNames& own, std::string_view listen,
                   std::string_view publicName) {
  std::string n = Canonical(name);
  if (n.empty()) return false;
  if (net::IsIPAddress(n)) {
    if (lib::http::IsLoopbackAddress(n)) return true;
    if (n == "0.0.0.0" || n == "::") return false;  // names no host
    for (const std::string& own : own.addresses) {
      if (SameName(n, Canonical(own))) return true;
    }
  } else {
    if (n == "localhost") return true;
    std::string host = lib::text::LowerASCII(own.hostName);
    if (SameName(n, host) || SameName(n, lib::http::LocalLinkName(host))) return true;
  }
  return SameName(n, HostOf(listen)) || SameName(n, HostOf(publicName));
}

lib::http::NamePredicate ConsoleNames(std::string listen) {
  auto memo = std::make_shared<OwnNamesMemo>();
  return [memo, listen = std::move(listen)](std::string_view name) {
    if (IsConsoleName(name, *memo->Get(), listen, "")) return true;
    auto c = config::ReadConfig();
    return c && IsConsoleName(name, {}, "", c->WgSelf.FQDN);
  };
}

}  // namespace handlers
