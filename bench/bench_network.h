// The network a benchmark builds in its own namespace: loopback up and a
// default route over a veth pair, so the console's route and MTU lookups find
// what they would on a board.
#pragma once
#include <vector>

#include "internal/host/runner.h"

namespace bench {

inline const std::vector<host::Argv>& DefaultRouteCommands() {
  static const std::vector<host::Argv> commands{
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "bench0", "type", "veth", "peer", "name", "bench1"},
      {"ip", "link", "set", "bench1", "up"},
      {"ip", "address", "add", "10.99.0.5/24", "dev", "bench0"},
      {"ip", "link", "set", "bench0", "up"},
      {"ip", "route", "add", "default", "via", "10.99.0.1"}};
  return commands;
}

}  // namespace bench
