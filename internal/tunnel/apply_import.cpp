/*
 * An import is stored first, and the later steps work from what was stored: SaveImport hands back
 * the earlier record and the new IDs, and ImportIntoStored passes both to the running tunnel.
 */
#include "internal/tunnel/apply_import.h"

#include "internal/host/probes.h"
#include "internal/tunnel/owner.h"
#include "internal/wgconf/reference_file.h"
#include "lib/log/log.h"

namespace tunnel {

lib::Result<SavedImport> SaveImport(const wgconf::WgQuickFile& f) {
  SavedImport out;
  auto current = config::GetConfig();
  net::HostNetworks host = host::GetHostNetworks(current ? (*current)->WgInterface : std::string());
  auto saved = config::UpdateConfig([&](config::Config& fresh) -> lib::Result<void> {
    // Copied before the merge changes fresh, so it holds the state the import started from.
    out.before = fresh;
    auto added = wgconf::ImportWgQuick(fresh, f, host);
    if (!added) return lib::Fail(added.error());
    out.ids = std::move(*added);
    return {};
  });
  if (!saved) return lib::Fail(saved.error());
  lib::log::Printf("Imported a wg-quick file: the server and {} peers", out.ids.size());
  return out;
}

lib::Result<std::vector<std::string>> ImportIntoStored(const wgconf::WgQuickFile& f) {
  auto saved = SaveImport(f);
  if (!saved) return lib::Fail(saved.error());
  // The import is already stored by now, so a failed rewrite is only logged and the tunnel still
  // gets the new peers.
  if (auto written = wgconf::RefreshWGconf(); !written) lib::log::Print(written.error().reason);
  TunnelTakeImport(saved->before, saved->ids);
  return std::move(saved->ids);
}

}  // namespace tunnel
