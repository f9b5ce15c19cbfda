// Start-up: the account check, the configuration path of the build mode, and
// the configuration itself (created with defaults on first start).
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "lib/log/log.h"

namespace {

// The name of the account we run under; empty when it cannot be looked up.
std::string AccountName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

}  // namespace

int main() {
  lib::log::Printf("Starting Tarnvel v{} ({})\n", config::Version, config::Mode);
  if (AccountName() != "root") {
    lib::log::Print("This program must be run as root");
    return 0;
  }
  if (config::Mode != "prod") {
    config::ConfigFile = std::string(config::DataDir) + "/tarnvel.json";
    lib::log::Printf("Using: {}\n", config::ConfigFile);
  }
  config::Config cfg = config::GetConfig();
  (void)cfg;
  return 0;
}
