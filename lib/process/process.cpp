#include "lib/process/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace lib::process {
namespace {

std::string StartError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return "exec: \"" + program + "\": executable file not found in $PATH";
  }
  return "exec: \"" + program + "\": " + std::strerror(err);
}

std::string WaitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return "unknown wait status " + std::to_string(status);
}

void ReadAll(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t room = out.size() < kMaxCapture ? kMaxCapture - out.size() : 0;
    out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Descriptor plumbing for the child; owns the file actions object.
struct Actions {
  posix_spawn_file_actions_t fa;
  Actions() { posix_spawn_file_actions_init(&fa); }
  ~Actions() { posix_spawn_file_actions_destroy(&fa); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};

void Plumb(Actions& a, Output output, int writeEnd) {
  posix_spawn_file_actions_addopen(&a.fa, 0, "/dev/null", O_RDONLY, 0);
  switch (output) {
    case Output::Discard:
      posix_spawn_file_actions_addopen(&a.fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&a.fa, 1, 2);
      break;
    case Output::Stdout:
      posix_spawn_file_actions_adddup2(&a.fa, writeEnd, 1);
      posix_spawn_file_actions_addopen(&a.fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Output::Combined:
      posix_spawn_file_actions_adddup2(&a.fa, writeEnd, 1);
      posix_spawn_file_actions_adddup2(&a.fa, writeEnd, 2);
      break;
    case Output::Inherit:
      break;
  }
  posix_spawn_file_actions_addclosefrom_np(&a.fa, 3);
}

}  // namespace

Result Run(const std::vector<std::string>& argv, Output output) {
  Result result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "exec: no command";
    return result;
  }
  bool capture = output == Output::Stdout || output == Output::Combined;
  int fds[2] = {-1, -1};
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int err;
  {
    Actions actions;
    Plumb(actions, output, fds[1]);
    err = ::posix_spawnp(&pid, args[0], &actions.fa, nullptr, args.data(), environ);
  }
  if (capture) ::close(fds[1]);
  if (err != 0) {
    if (capture) ::close(fds[0]);
    result.error = StartError(argv[0], err);
    return result;
  }
  if (capture) {
    ReadAll(fds[0], result.output);
    ::close(fds[0]);
  }
  int status = WaitFor(pid);
  result.error = status < 0 ? std::string("wait: ") + std::strerror(errno) : WaitError(status);
  return result;
}

}  // namespace lib::process
