// The orderly end of the process: the list of clean-up actions and the task
// that runs them once on SIGINT or SIGTERM and exits with status 0. The same
// task runs the hang-up action on each SIGHUP. (The action the program
// registers, the tunnel's stop, is CleanupOnExit in internal/tunnel/owner.h.)
#pragma once
#include <functional>

namespace host {

// Appends an action to the clean-up list (done at start-up, before the
// handler is installed).
void RegisterCleanupFunc(std::function<void()> action);

// The action run on each SIGHUP (set before SetupSignalHandler). Without
// one, SIGHUP keeps its default action.
void SetHangupFunc(std::function<void()> action);

// Catches SIGINT and SIGTERM and starts the task that waits for them; returns
// at once. On the first signal the task prints "\nReceived signal, exiting...",
// runs the list in order and ends the process with status 0; later signals
// change nothing. With a hang-up action set, SIGHUP is caught too and runs it,
// one at a time, and the process goes on. Other signals are left alone.
void SetupSignalHandler();

// Runs the clean-up list once (a second caller waits for the first) and ends
// the process with status, without unwinding or running static destructors
// under threads that still serve connections. The signal task ends this way
// with status 0.
[[noreturn]] void CleanupAndExit(int status);

}  // namespace host
