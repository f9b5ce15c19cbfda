// The administrator's command line, in the same binary as the console:
// --help, --version, --config PATH, and the commands passwd, export,
// import and 2fa off. Each command changes the configuration file under the same lock
// the running console takes, so the console sees the change at its next
// read; a failure is one line on standard error and a non-zero exit.
#pragma once
#include <optional>
#include <string>

namespace cli {

// What the arguments asked for.
struct Outcome {
  std::optional<int> exitCode;  // set: a command ran (or the arguments were refused); exit with it
  bool configGiven = false;     // --config chose ConfigFile; the service keeps it
};

// Reads the arguments (argv[0] skipped), sets ConfigFile for --config, and
// runs the command, if any. No command: the console is to run.
Outcome Run(int argc, char** argv);

// The name of the account the process runs under; empty when it cannot be looked up.
std::string AccountName();

}  // namespace cli
