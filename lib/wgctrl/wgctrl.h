// WireGuard control client: lists the host's WireGuard devices and their
// listen ports and peers (public key, last handshake, byte counters), from the kernel through
// generic netlink and from userspace implementations through their UAPI
// sockets, so it works with the kernel module and with wireguard-go alike.
// One device that cannot be read (a hung userspace daemon, a kernel error)
// is left out with its reason; it never hides the others.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lib/time/time.h"

namespace lib::wgctrl {

using Key = std::array<uint8_t, 32>;

struct Peer {
  Key PublicKey{};
  Time LastHandshakeTime;  // the zero time when no handshake ever completed
  int64_t ReceiveBytes = 0;
  int64_t TransmitBytes = 0;
  std::string Endpoint{};  // "198.51.100.7:4242" or "[2001:db8::7]:4242"; empty when none is known
};

struct Device {
  std::string Name;
  std::vector<Peer> Peers;
  uint16_t ListenPort = 0;  // the UDP port it listens on; 0 when it reported none
};

// What one listing found: the devices read, and why each device (or the
// kernel side as a whole, when netlink cannot be used) was left out.
struct Listing {
  std::vector<Device> devices;
  std::vector<std::string> skipped;
};

// A device holding more peers than this is refused as malformed.
inline constexpr size_t kMaxPeers = 1u << 16;

inline constexpr char kDefaultUapiDir[] = "/var/run/wireguard";

class Client {
 public:
  // The kernel side is used when the kernel offers WireGuard and netlink can
  // be opened (else its listings say why it is missing); the userspace side
  // always.
  static Client Open(std::string uapiDir = kDefaultUapiDir);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Kernel devices first (in link order), then userspace ones (by name). A
  // device that disappears while being read is left out silently; one that
  // cannot be read is left out with its reason.
  Listing Devices();

  void Close();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::wgctrl
