/*
 * Starts a child with posix_spawnp and stays with it until it has been reaped. Run opens the pipes
 * it needs, spawns, closes its copies of the child's ends and hands its own ends to Watch. Watch
 * then alternates a non-blocking reap with a poll of the pipes until the child exits or is killed
 * for its time or output. All of this happens on the calling thread, and Watch fills the Result
 * that Run returns.
 */
#include "lib/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/text/text.h"

extern char** environ;

namespace lib::process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Owns one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

bool OpenPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  // Close-on-exec keeps the ends out of children that other threads start meanwhile; a stray write
  // end would hold back end of file. The dup2 actions in Plumb give the child copies without the
  // flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return true;
}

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
    return "signal: " + lib::text::LowerASCII(strsignal(WTERMSIG(status)));
  }
  return "unknown wait status " + std::to_string(status);
}

// 2000 ms reads "2s", while 1500 ms stays "1500ms".
std::string Span(milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s"
                               : std::to_string(d.count()) + "ms";
}

void WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Kills the child's whole process group and reaps the child.
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  // Reaping must follow the kill: once the child is reaped its number can be reused, and the
  // signal could reach another group.
  WaitFor(pid);
}

// Descriptor plumbing and start attributes for the child; owns both objects.
struct Spawn {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  Spawn() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
};

// The child carries out these actions in the order they are added, so descriptor 1 must be set
// before it is copied to 2. A negative inRead means there is no input text.
void Plumb(Spawn& s, Output output, int outWrite, int inRead) {
  if (inRead >= 0) {
    posix_spawn_file_actions_adddup2(&s.fa, inRead, 0);
  } else {
    posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (output) {
    case Output::Discard:
      posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&s.fa, 1, 2);
      break;
    case Output::Stdout:
      posix_spawn_file_actions_adddup2(&s.fa, outWrite, 1);
      posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Output::Combined:
      posix_spawn_file_actions_adddup2(&s.fa, outWrite, 1);
      posix_spawn_file_actions_adddup2(&s.fa, outWrite, 2);
      break;
    case Output::Inherit:
      break;
  }
  // Has to come last: the dup2 actions above still need the pipe ends that this closes.
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
}

// A group of its own, no blocked signals, SIGPIPE at its default.
void Attributes(Spawn& s) {
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Each setter below takes effect only if its flag is given here. Group 0 makes the child's pid
  // its group id, which KillGroup relies on. The mask and ignored signals would otherwise pass
  // through exec to the program.
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &pipe);
}

// Keeps SIGPIPE from this thread while it writes to a child that may have
// gone; one raised meanwhile is taken back before the mask is restored.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~PipeSignalBlock() {
    // A SIGPIPE left pending would be delivered as soon as the old mask returns, and by default
    // that ends this process. The zero timeout keeps the wait from blocking.
    if (raised_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool raised_ = false;
};

enum class Read { More, End, Over };

// Reads what the pipe holds now into out, up to cap bytes.
Read ReadAvailable(int fd, std::string& out, size_t cap) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means empty for now with a writer still there. The loop counts on O_NONBLOCK; on a
    // blocking descriptor it would stall here.
    if (n < 0) return errno == EAGAIN ? Read::More : Read::End;
    if (n == 0) return Read::End;
    // Cannot wrap, since out never grows past cap. With cap 10 and 8 bytes held, a read of 5 keeps
    // 2 and reports Over; filling the cap exactly does not.
    size_t room = cap - out.size();
    out.append(buf, std::min(room, static_cast<size_t>(n)));
    if (static_cast<size_t>(n) > room) return Read::Over;
  }
}

// The running child: its input fed, its output collected, ended at its time
// limit or output cap.
class Watch {
 public:
  Watch(pid_t pid, const Options& o, Result& r) : pid_(pid), o_(o), r_(r), input_(o.input) {}
  UniqueFd out;  // read end of the captured output
  UniqueFd in;   // write end of the child's standard input

  void Run() {
    auto deadline = o_.timeout.count() > 0 ? Clock::now() + o_.timeout : Clock::time_point::max();
    milliseconds nap(1);
    for (;;) {
      // Checked before the deadline, so a child that has already ended keeps its own status even
      // if the limit has just passed.
      if (Exited()) return;
      auto now = Clock::now();
      if (now >= deadline) return Kill("killed: ran longer than " + Span(o_.timeout), true);
      // The cast rounds down, so the extra millisecond keeps a remainder of 0.4 ms from becoming a
      // zero wait that spins.
      auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
      bool moved = false;
      if (!Step(std::min(nap, left), moved)) return;
      // Short naps while the child talks, longer ones (up to 20 ms) while it is quiet.
      nap = moved ? milliseconds(1) : std::min(nap * 2, milliseconds(20));
    }
  }

 private:
  // Reaps the child when it has ended, keeping what its output still holds.
  bool Exited() {
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == 0 || (w < 0 && errno == EINTR)) return false;
    if (w < 0) {
      r_.error = std::string("wait: ") + std::strerror(errno);
      return true;
    }
    // Bytes in the pipe outlive the child, so they are collected now. Only what is there is read:
    // a grandchild still holding the write end cannot delay the return.
    bool over = out.get() >= 0 && ReadAvailable(out.get(), r_.output, o_.maxOutput) == Read::Over;
    r_.error = over ? OverText() : WaitError(status);
    if (!over && WIFEXITED(status)) r_.exitCode = WEXITSTATUS(status);
    return true;
  }

  // Waits up to nap for the pipes, moved set when one was ready; false when
  // the child was killed.
  bool Step(milliseconds nap, bool& moved) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out.get() >= 0) fds[n++] = {out.get(), POLLIN, 0};
    if (in.get() >= 0) fds[n++] = {in.get(), POLLOUT, 0};
    // With no pipe open this is a plain sleep. A timeout and an interrupted poll both return to
    // Run, which checks the child and the deadline again.
    if (::poll(fds, n, static_cast<int>(nap.count())) <= 0) return true;
    moved = true;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.get()) {
        Feed();
        continue;
      }
      Read got = ReadAvailable(out.get(), r_.output, o_.maxOutput);
      if (got == Read::Over) {
        Kill(OverText(), false);
        return false;
      }
      // Left open, a pipe at its end would make every poll return at once.
      if (got == Read::End) out.Reset();
    }
    return true;
  }

  void Feed() {
    ssize_t n = ::write(in.get(), input_.data(), input_.size());
    // A write may take only part: 65536 of 100000 bytes leaves 34464 for the next turn.
    if (n > 0) input_.remove_prefix(static_cast<size_t>(n));
    if (n < 0 && errno == EPIPE) block_.Raised();
    // Closing the pipe is what gives the child end of file. A child that stops reading early is
    // not an error; the rest of the input is dropped.
    if (input_.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.Reset();
  }

  void Kill(std::string why, bool timedOut) {
    KillGroup(pid_);
    r_.error = std::move(why);
    r_.timedOut = timedOut;
  }

  std::string OverText() const {
    return "killed: output over " + std::to_string(o_.maxOutput) + " bytes";
  }

  pid_t pid_;
  const Options& o_;
  Result& r_;
  std::string_view input_;
  // Blocks SIGPIPE for as long as the Watch lives. The mask belongs to a thread, so a Watch must
  // be built, run and destroyed on the same one.
  PipeSignalBlock block_;
};

}  // namespace

Result Run(const std::vector<std::string>& argv, Output output, const Options& options) {
  Result result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "exec: no command";
    return result;
  }
  bool capture = output == Output::Stdout || output == Output::Combined;
  UniqueFd outRead, outWrite, inRead, inWrite;
  if ((capture && !OpenPipe(outRead, outWrite)) ||
      (!options.input.empty() && !OpenPipe(inRead, inWrite))) {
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
    Spawn spawn;
    Plumb(spawn, output, outWrite.get(), inRead.get());
    Attributes(spawn);
    // Returns the error number itself rather than setting errno.
    err = ::posix_spawnp(&pid, args[0], &spawn.fa, &spawn.attr, args.data(), environ);
  }
  // With outWrite still open here, the output would never reach its end; with inRead open, writing
  // to a child that has gone would not fail with EPIPE.
  outWrite.Reset();
  inRead.Reset();
  if (err != 0) {
    result.error = StartError(argv[0], err);
    return result;
  }
  Watch watch(pid, options, result);
  for (UniqueFd* fd : {&outRead, &inWrite}) {
    // Each end of a pipe has its own status flags, so the child's ends stay blocking as programs
    // expect.
    if (fd->get() >= 0) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
  }
  watch.out.Reset(outRead.Release());
  watch.in.Reset(inWrite.Release());
  watch.Run();
  return result;
}

}  // namespace lib::process
