#include "handlers/public_address_fields.h"

#include "internal/host/probes.h"
#include "internal/host/public_address.h"
#include "lib/text/text.h"

namespace handlers {

void SetPublicIPv6(PageData& data, const config::Config& c) {
  // The echo service is outside input: one line, no control characters.
  std::string seen(lib::text::TrimSpace(lib::text::StripControl(host::GetPublicAddressesRemembered().v6)));
  std::string note;
  if (!seen.empty()) {
    note = host::IPv6PublicNote(seen, host::StableIPv6Addresses(host::GetDefaultDevice6()), config::PortInUse(c.WgSelf));
  }
  data.Set("PublicIP6", seen);
  data.Set("PublicIP6Note", note);
}

}  // namespace handlers
