#include "handlers/console_names.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "internal/host/probes.h"
#include "lib/text/text.h"

namespace handlers {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kOwnNamesFor = std::chrono::seconds(3);

// An IP literal (IPv6 with or without brackets), IPv4-mapped IPv6 as IPv4.
std::optional<boost::asio::ip::address> AddressOf(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// One form for every spelling of a name: an address in canonical text, any
// other name as lib::http::HostName gives it (empty when it is none).
std::string Canonical(std::string_view text) {
  if (auto a = AddressOf(text)) return a->to_string();
  return lib::http::HostName(text).value_or("");
}

// The host part of "host:port", "[v6]:port" or a bare name or address.
std::string HostOf(std::string_view dest) {
  if (AddressOf(dest)) return Canonical(dest);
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
  if (auto a = AddressOf(n)) {
    if (a->is_loopback()) return true;
    if (a->is_unspecified()) return false;  // "0.0.0.0" names no host
    for (const std::string& own : own.addresses) {
      if (SameName(n, Canonical(own))) return true;
    }
  } else {
    if (n == "localhost") return true;
    std::string host = lib::text::LowerASCII(own.hostName);
    std::string label = host.substr(0, host.find('.'));
    if (SameName(n, host) || (!label.empty() && n == label + ".local")) return true;
  }
  return SameName(n, HostOf(listen)) || SameName(n, HostOf(publicName));
}

lib::http::NamePredicate ConsoleNames(std::string listen) {
  auto memo = std::make_shared<OwnNamesMemo>();
  return [memo, listen = std::move(listen)](std::string_view name) {
    if (IsConsoleName(name, *memo->Get(), listen, "")) return true;
    auto publicName = config::ReadPublicName();
    return publicName && IsConsoleName(name, {}, "", *publicName);
  };
}

}  // namespace handlers
