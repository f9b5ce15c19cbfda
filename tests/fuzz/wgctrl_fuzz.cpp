// Fuzzes the replies the console reads about devices and routes: the first
// byte picks the parser (the UAPI answer of wireguard-go, the generic-netlink
// device dump, the link dump, a route reply, a default route dump), the rest
// is the reply. Checks that nothing crashes or reads outside the buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "lib/netlink/route.h"
#include "lib/wgctrl/netlink.h"
#include "lib/wgctrl/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A copy of just the reply's size, so that a read past it is caught.
  std::vector<uint8_t> reply(data + 1, data + size);
  std::span<const uint8_t> buf(reply);
  switch (data[0] % 5) {
    case 0:
      (void)lib::wgctrl::uapi::ParseGetAnswer(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()),
                                        "wg0");
      break;
    case 1: {
      lib::wgctrl::netlink::DeviceDump dump;
      for (int i = 0; i < 2 && !dump.done; ++i) {
        if (!lib::wgctrl::netlink::ParseDeviceBuffer(buf, 0x1a, dump)) break;
      }
      break;
    }
    case 2: {
      lib::wgctrl::netlink::LinkDump dump;
      (void)lib::wgctrl::netlink::ParseLinkBuffer(buf, dump);
      break;
    }
    case 3:
      (void)lib::netlink::ParseRouteReply(buf, 7, reply.size() % 2 ? AF_INET6 : AF_INET);
      break;
    default: {
      std::vector<lib::netlink::DumpedRoute> routes;
      (void)lib::netlink::ParseDefaultRoutes(buf, 7, reply.size() % 2 ? AF_INET6 : AF_INET, &routes);
    }
  }
  return 0;
}
