// The kernel side of the WireGuard control client: the link dump that names
// the WireGuard devices, and the generic-netlink device dump, whose peers may
// be spread over several messages. Parsing is strict and bounded and works on
// plain buffers, so it can be fed messages built elsewhere.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "lib/wgctrl/wgctrl.h"

namespace lib::wgctrl::netlink {

// Progress of one dump read buffer by buffer.
struct DeviceDump {
  Device device;
  bool done = false;
  int error = 0;  // errno the kernel reported (positive), 0 when none
};

// Merges every message of one received buffer into dump: device messages of
// the given generic-netlink family, then NLMSG_DONE (which may carry an
// error) or NLMSG_ERROR. Peers continued from the previous message are
// coalesced. A malformed buffer gives an error text.
lib::Result<void> ParseDeviceBuffer(std::span<const uint8_t> buf, uint16_t family, DeviceDump& dump);

struct LinkDump {
  std::vector<std::string> names;  // links of kind "wireguard"
  bool done = false;
  int error = 0;
};

// The same for an RTM_GETLINK dump.
lib::Result<void> ParseLinkBuffer(std::span<const uint8_t> buf, LinkDump& dump);

// Sockets to the kernel: generic netlink with the resolved WireGuard family,
// and route netlink for the links.
class Kernel {
 public:
  // Empty when the kernel has no WireGuard family; an error when netlink
  // cannot be used at all.
  static lib::Result<std::unique_ptr<Kernel>> Open();
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The WireGuard links' devices; a device that cannot be read, or the link
  // dump when it fails, is named in skipped.
  Listing Devices();

 private:
  Kernel() = default;
  // One device by name; empty when it is gone.
  lib::Result<std::optional<Device>> ReadDevice(const std::string& name);
  struct Sockets;
  std::unique_ptr<Sockets> s_;
};

}  // namespace lib::wgctrl::netlink
