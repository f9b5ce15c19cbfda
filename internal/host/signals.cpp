#include "internal/host/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/host/command_text.h"
#include "lib/log/log.h"

namespace host {
namespace {

std::vector<std::function<void()>>& CleanupFunctions() {
  static std::vector<std::function<void()>> list;
  return list;
}

std::function<void()>& HangupFunction() {
  static std::function<void()> action;
  return action;
}

// Write end of the pipe the signal handler reports through; -1 until set up.
int g_signalWrite = -1;

void OnSignal(int signal) {
  int saved = errno;
  char byte = static_cast<char>(signal);
  // Non-blocking: a full pipe drops the signal rather than block the handler.
  [[maybe_unused]] ssize_t n = ::write(g_signalWrite, &byte, 1);
  errno = saved;
}

// The next signal number reported through the pipe.
char NextSignal(int readEnd) {
  char byte = 0;
  while (::read(readEnd, &byte, 1) < 0 && errno == EINTR) {
  }
  return byte;
}

void WaitAndClean(int readEnd) {
  while (NextSignal(readEnd) == SIGHUP) HangupFunction()();
  PrintStdout("\nReceived signal, exiting...\n");
  CleanupAndExit(0);
}

}  // namespace

void CleanupAndExit(int status) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& action : CleanupFunctions()) action();
  });
  std::fflush(nullptr);
  // Ends the process without unwinding what the other threads still use.
  ::_exit(status);
}

void RegisterCleanupFunc(std::function<void()> action) {
  CleanupFunctions().push_back(std::move(action));
}

void SetHangupFunc(std::function<void()> action) {
  HangupFunction() = std::move(action);
}

void SetupSignalHandler() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread(WaitAndClean, fds[0]).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;  // signals keep their default action
  }
  g_signalWrite = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (HangupFunction()) ::sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace host
