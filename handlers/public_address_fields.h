// What the pages say of the public address in IPv6 beside the IPv4 one: the
// address the lookup saw over IPv6 and the note on it (a temporary address,
// the stable one an AAAA record should name, the pinhole an IPv6 router
// needs). The lookup is the process's remembered one, so a page asks nothing
// new of the outside.
#pragma once
#include "config/config.h"
#include "handlers/render.h"

namespace handlers {

// Sets "PublicIP6" (empty when IPv6 saw nothing) and "PublicIP6Note".
void SetPublicIPv6(PageData& data, const config::Config& c);

}  // namespace handlers
