// Start-up: the administrator's commands (which run and end), the DNS tool
// choice, the account check (any account but root: a failed exit), the
// configuration path of the build mode, the tunnel this console started
// before a restart, the secrets that interrupted writes left behind, the
// configuration itself (created with defaults on first start; a file that
// does not decode stops the program, never replaced), the setup code of a console not yet set up, the
// traffic history, the tunnel's autostart once it is, the minute tasks, the
// clean-up that stops the tunnel and keeps the traffic at the end, the HTTPS
// console while HttpsListen is set and its certificate's reload on SIGHUP.
#include <malloc.h>

#include <optional>
#include <string>

#include "access/setup_code.h"
#include "cli/command_line.h"
#include "config/config.h"
#include "config/settings.h"
#include "handlers/handlers.h"
#include "internal/device/key_file.h"
#include "internal/device/leftovers.h"
#include "internal/host/resolver.h"
#include "internal/host/signals.h"
#include "internal/https/listener.h"
#include "internal/traffic/store.h"
#include "internal/tunnel/minute_tasks.h"
#include "internal/tunnel/owner.h"
#include "internal/wgconf/reference_file.h"
#include "lib/log/log.h"

namespace {

// A configuration the console cannot run on: said why, and a failed exit, so
// the service manager shows it; the file is left as it is.
int Refuse(const std::string& why) {
  lib::log::Print("Cannot start: " + why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Freed memory goes back to the system: two arenas, not one per connection
  // thread each keeping its freed pages, and blocks from 128 KiB mapped on
  // their own, so a dropped copy of the records is unmapped at once.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The administrator's commands run and end here; --config is kept.
  cli::Outcome args = cli::Run(argc, argv);
  if (args.exitCode) return *args.exitCode;
  host::InitDNSTool();
  lib::log::Printf("Starting Tarnvel v{} ({})\n", config::Version, config::Mode);
  if (cli::AccountName() != "root") {
    lib::log::Print("This program must be run as root");
    return 1;
  }
  if (args.configGiven) {
    lib::log::Printf("Using: {}\n", config::ConfigFile);
  } else if (config::Mode != "prod") {
    config::ConfigFile = std::string(config::DataDir) + "/tarnvel.json";
    lib::log::Printf("Using: {}\n", config::ConfigFile);
  }
  // A tunnel this console started before it restarted is its own again; a
  // resolver file left switched by a run that never stopped goes back first,
  // unless it is the switch of that tunnel.
  std::optional<std::string> adopted = tunnel::TunnelAdopt();
  if (auto recovered = host::RecoverInterruptedDNS(adopted.value_or("")); !recovered) {
    lib::log::Print("Restoring DNS: " + recovered.error().reason);
  }
  handlers::PublishTrees();
  config::SecureConfigFiles();
  device::RemoveWgLeftovers(std::string(wgconf::kWgDir));
  auto read = config::GetConfig();
  if (!read) return Refuse(read.error().reason);
  config::SharedConfig cfg = *read;
  if (cfg->HttpListen.empty()) return Refuse(config::ConfigFile + ": HttpListen is empty");
  // Only the owner sets up: the setup page asks for the code logged here.
  if (!config::IsSetUp(*cfg)) gate::SetupCodeOfProcess().Renew();
  // The traffic history, and what a tunnel left running has counted since.
  traffic::TrafficLoad();
  traffic::TrafficFoldNow(cfg->WgPeers, cfg->WgInterface);
  // Autostart waits for the account: a console not set up runs no tunnel.
  if (cfg->AutoStart) tunnel::TunnelAutostart();
  // A tunnel left running by an earlier run loses the peers no longer in force.
  tunnel::TunnelApplyInForce(lib::Time::Now());
  host::RegisterCleanupFunc(tunnel::CleanupOnExit);
  host::RegisterCleanupFunc(traffic::TrafficAtExit);
  tunnel::StartMinuteTasks();
  host::SetHangupFunc(https::ReloadHttpsPair);
  host::SetupSignalHandler();
  if (!cfg->HttpsListen.empty()) {
    auto started = https::StartHttps(cfg->HttpsListen, handlers::ConsoleHandler(cfg->HttpsListen),
                                     handlers::ConsoleServerOptions());
    if (!started) lib::log::Print(started.error().reason);
  }
  handlers::HTTPServer(cfg->HttpListen);
  // The server stopped (it could not listen, or accepting failed): connection
  // threads may still run, so the process ends as the signal path ends it.
  host::CleanupAndExit(0);
}
