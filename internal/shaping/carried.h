// The self-check's line on speed limits: whether the kernel carries each
// limit of the peers on the running tunnel, from the classes it reports on
// the tunnel (down) and the ifb device (up). The verdict is pure; the
// reading asks tc.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/host/self_check.h"
#include "internal/shaping/queues.h"

namespace shaping {

// A limit the stored record asks for, with the class the console gave it (0: none).
struct Wanted {
  std::string name;
  uint32_t minor = 0;
  uint32_t downKbit = 0, upKbit = 0;
};

struct CarriedFacts {
  std::vector<Wanted> wanted;
  std::optional<std::vector<KernelClass>> down, up;  // unread when tc could not be asked
  std::string unread;                                 // why not
};

// No line when no peer on the running tunnel has a limit.
std::optional<host::CheckLine> CheckCarried(const CarriedFacts& f);

// The facts for the record's enabled peers (in force) on tunnel.
CarriedFacts ReadCarried(const config::Config& inForce, const std::string& tunnel);

}  // namespace shaping
