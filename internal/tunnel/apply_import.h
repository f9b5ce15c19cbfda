// A parsed wg-quick file made the stored configuration: saved as one update,
// the reference file rewritten, and the running tunnel given the result. The
// merge itself is wgconf's (ImportWgQuick, pure); this module applies it.
#pragma once
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/wgconf/wg_quick.h"
#include "lib/error/error.h"

namespace tunnel {

// What one saved import changed: the record before it, and the IDs of the
// peers it added.
struct SavedImport {
  config::Config before;
  std::vector<std::string> ids;
};

// The merge saved as one update of the file (nothing saved when
// ImportWgQuick refuses it, with its reason).
lib::Result<SavedImport> SaveImport(const wgconf::WgQuickFile& f);

// The parsed file imported: SaveImport, then the reference file rewritten and
// the running tunnel given the result without a restart (its new peers in one
// batch). The IDs of the peers added, or why nothing changed.
lib::Result<std::vector<std::string>> ImportIntoStored(const wgconf::WgQuickFile& f);

}  // namespace tunnel
