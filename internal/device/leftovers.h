// Start-up clean-up of the WireGuard folder: the secrets that an interrupted
// write or command left there (reference files half written, the server's
// key file, preshared key files) are removed before anything runs.
#pragma once
#include <string>
#include <vector>

namespace device {

// Removes from dir the regular files named as the reference file's
// temporaries or as key files (links and other kinds stay, and are never
// followed); each removal is logged. The paths removed.
std::vector<std::string> RemoveWgLeftovers(const std::string& dir);

}  // namespace device
