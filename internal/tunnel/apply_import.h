// A parsed wg-quick file made the stored configuration: saved as one update,
// the reference file rewritten, and the running tunnel given the result.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "internal/wgconf/wg_quick.h"

namespace tunnel {

// The parsed file imported into the stored configuration as one update
// (nothing saved when ImportWgQuick refuses it), then the reference file
// rewritten and the running tunnel given the result without a restart. The
// IDs of the peers added, or why nothing changed.
std::expected<std::vector<std::string>, std::string> ImportIntoStored(const wgconf::WgQuickFile& f);

}  // namespace tunnel
