#include "internal/tunnel/apply_import.h"

#include "config/config.h"
#include "internal/host/probes.h"
#include "internal/tunnel/owner.h"
#include "internal/wgconf/reference_file.h"
#include "lib/log/log.h"

namespace tunnel {

std::expected<std::vector<std::string>, std::string> ImportIntoStored(const wgconf::WgQuickFile& f) {
  config::Config before;
  std::vector<std::string> ids;
  auto current = config::GetConfig();
  net::HostNetworks host = host::GetHostNetworks(current ? (*current)->WgInterface : std::string());
  auto saved = config::UpdateConfig([&](config::Config& fresh) -> lib::Result<void> {
    before = fresh;
    auto added = wgconf::ImportWgQuick(fresh, f, host);
    if (!added) return lib::Fail(added.error());
    ids = std::move(*added);
    return {};
  });
  if (!saved) return std::unexpected(saved.error().reason);
  lib::log::Printf("Imported a wg-quick file: the server and {} peers", ids.size());
  if (auto written = wgconf::RefreshWGconf(); !written) lib::log::Print(written.error().reason);
  TunnelTakeImport(before, ids);
  return ids;
}

}  // namespace tunnel
