/*
 * Deletes the files in one folder whose names match either kind of leftover, then logs each
 * deleted path with wording chosen by its name.
 */
#include "internal/device/leftovers.h"

#include "internal/device/key_file.h"
#include "internal/wgconf/reference_file.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"

namespace device {

std::vector<std::string> RemoveWgLeftovers(const std::string& dir) {
  std::vector<std::string> removed = lib::fs::RemoveRegularFiles(dir, [](std::string_view name) {
    return wgconf::IsReferenceTempName(name) || IsKeyFileName(name);
  });
  for (const std::string& path : removed) {
    // Taking the name this way relies on each path being dir, one slash and the name.
    std::string_view name = std::string_view(path).substr(dir.size() + 1);
    lib::log::Print("Removed " + path + (IsKeyFileName(name) ? ", a key file left by an interrupted command"
                                                             : ", left by an interrupted save"));
  }
  return removed;
}

}  // namespace device
