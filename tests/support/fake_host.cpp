/*
 * Gives tests a process whose host files, PATH and network they can change without reaching the
 * host's own. Mount isolation runs once per process and its outcome is kept, and the fake programs
 * depend on it because their folder lives in the private /run. The fakes are shell scripts that
 * append their calls to one record file, which is read afresh at each query. Background programs
 * are polled through pipes, and their output gathers in strings as the waiting calls drain them.
 * The network helpers run the real ip by absolute path, so the fakes on PATH do not affect them.
 */
#include "tests/support/fake_host.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/process/process.h"
#include "tests/support/record_input.h"

namespace testing_host {
namespace {

// Reads errno, so it must come straight after the failing call. It returns false so that a caller
// can report and give up in one statement.
bool Fail(std::string* why, const std::string& what) {
  if (why) *why = what + ": " + std::strerror(errno);
  return false;
}

bool MountIsolated(std::string* why) {
  if (::unshare(CLONE_NEWNS) != 0) return Fail(why, "unshare");
  // A new mount namespace can still share propagation with the one it was copied from; without
  // this step the mounts below could appear on the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail(why, "make / private");
  }
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0) return Fail(why, "tmpfs /run");
  ::mkdir(kScratch, 01777);
  ::mkdir("/run/etc-upper", 0755);
  ::mkdir("/run/etc-work", 0755);
  // The tmpfs has to be mounted first: it holds both upperdir and workdir, which overlayfs wants
  // on the same filesystem.
  if (::mount("overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=/run/etc-upper,workdir=/run/etc-work") != 0) {
    return Fail(why, "overlay /etc");
  }
  ::mkdir("/etc/wireguard", 0700);
  // The tests' /etc/wireguard starts empty whatever the host's holds (the
  // removals land in the overlay only).
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/wireguard", ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
  return true;
}

}  // namespace

// unshare moves the calling thread, and what is started from it later inherits the mounts, so the
// first call belongs before other threads start. Later calls only repeat the first outcome.
bool IsolateHostFiles(std::string* why) {
  static bool done = false;
  static std::string failure;
  if (!done) {
    done = true;
    // An empty string stands for success, so a failure must never leave it empty.
    if (!MountIsolated(&failure) && failure.empty()) failure = "unknown";
  }
  if (why) *why = failure;
  return failure.empty();
}

BindOver::BindOver(const std::string& file, const std::string& target) : target_(target) {
  ok_ = ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

BindOver::~BindOver() {
  // MNT_DETACH takes the mount away even while something still has the target open.
  if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
}

FakeTools::FakeTools() {
  IsolateHostFiles(nullptr);  // the folder lives in the private scratch folder
  std::string tmpl = std::string(kScratch) + "/fake-tools-XXXXXX";
  // mkdtemp fills in the X's within tmpl itself, so tmpl is the real folder name afterwards.
  dir_ = ::mkdtemp(tmpl.data()) ? tmpl : "/nonexistent";
  record_ = dir_ + "/.record";
  WriteFile(record_, "");
  const char* path = std::getenv("PATH");
  oldPath_ = path ? path : "";
  ::setenv("PATH", dir_.c_str(), 1);
}

FakeTools::~FakeTools() {
  ::setenv("PATH", oldPath_.c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeTools::Add(const std::string& name, const std::string& body) {
  // The script sets a normal PATH again because it inherits one holding just the fakes, and its
  // body may need real tools. The call is recorded before the body runs, so a failing body still
  // leaves its line.
  std::string script = "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\nREC='" + record_ + "'\n" +
                       "{ printf '%s' '" + name +
                       "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> \"$REC\"\n" +
                       // A call that reads a file from standard input records its lines too.
                       testing_support::RecordInputTo("\"$REC\"", "$REC.input.$$") +
                       body + "\n";
  WriteFile(Path(name), script, 0755);
}

namespace {

// A case pattern with every character but the glob ones (* ? [ ] ! and the
// alternatives' |) taken literally: blanks and quotes included.
std::string CasePattern(std::string_view call) {
  std::string out;
  for (char c : call) {
    bool plain = std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("*?[]!|-_./:,=+@%").find(c) != std::string_view::npos;
    if (!plain) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

void FakeTools::Answers(const std::string& name, const std::vector<Answer>& answers) {
  std::string body = "case \"$*\" in\n";
  // The ":" makes a branch with an empty body succeed.
  for (const Answer& a : answers) body += "  " + CasePattern(a.call) + ")\n    :\n    " + a.body + "\n    ;;\n";
  body += "  *)\n    echo \"" + name + ": the test's fake has no answer for: $*\" | tee -a \"$REC\" >&2\n"
          "    exit 1;;\nesac\n";
  Add(name, body);
}

std::vector<std::string> FakeTools::Calls() const { return CallsOf(""); }

std::vector<std::string> FakeTools::CallsOf(std::string_view prefix) const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(record_));
  for (std::string line; std::getline(in, line);) {
    // A plain text prefix: "ip" would also select a line starting with "iptables", while "ip ["
    // would not.
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

Child::Child(const std::vector<std::string>& argv, const std::string& dir) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A failed chdir or exec shows up only as exit status 127 from Wait; started() is true
    // regardless, since the fork succeeded.
    if (::chdir(dir.c_str()) == 0) ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
  ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  // A negative status_ means the child has not been waited for yet, so its pid still belongs to
  // it.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void Child::Drain(bool block) {
  for (int* fd : {&outFd_, &errFd_}) {
    if (*fd < 0) continue;
    // Clearing O_NONBLOCK makes the reads below last until end of file; otherwise they stop as
    // soon as the pipe is empty.
    if (block) ::fcntl(*fd, F_SETFL, 0);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n > 0) {
        (fd == &outFd_ ? out_ : err_).append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
}

bool Child::WaitCatching() {
  std::string status = "/proc/" + std::to_string(pid_) + "/status";
  for (int i = 0; i < 1000; ++i) {
    std::istringstream in(ReadFile(status));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("SigCgt:")) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      // Signal n is bit n-1 of the mask: SIGINT (2) gives 0x2 and SIGTERM (15) gives 0x4000, so
      // both bits of 0x4002 must be set.
      unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
      if ((mask & want) == want) return true;
    }
    Drain(false);
    ::usleep(10000);
  }
  return false;
}

void Child::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool Child::WaitOutput(std::string_view text) { return WaitFor(out_, text); }

bool Child::WaitError(std::string_view text) { return WaitFor(err_, text); }

// stream refers to out_ or err_, which Drain extends, so each round searches everything captured
// so far; text that arrived before the call matches at once.
bool Child::WaitFor(const std::string& stream, std::string_view text) {
  for (int i = 0; i < 1000; ++i) {
    Drain(false);
    if (stream.find(text) != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

// Returns the raw wait status, so exit code 1 reads as 256; a child that never started gives -1.
// Repeated calls return the stored value.
int Child::Wait() {
  if (status_ >= 0 || pid_ <= 0) return status_;
  Drain(true);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  return status_;
}

bool InNetworkNamespace(const std::string& dev, const std::function<void()>& fn, std::string* why) {
  bool ok = false;
  // Unsharing on a separate thread leaves the caller in its own network namespace. The join keeps
  // the captured references valid, and an exception escaping fn would terminate the process.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      Fail(why, "unshare network");
      return;
    }
    const std::vector<std::vector<std::string>> setup = {
        {"/usr/sbin/ip", "link", "set", "lo", "up"},
        {"/usr/sbin/ip", "tuntap", "add", "dev", dev, "mode", "tun"},
        {"/usr/sbin/ip", "link", "set", dev, "up"}};
    for (const auto& argv : setup) {
      auto r = lib::process::Run(argv, lib::process::Output::Combined, {.timeout = std::chrono::seconds(10)});
      if (!r.ok()) {
        if (why) *why = argv[1] + " " + argv[2] + ": " + r.error + ": " + r.output;
        return;
      }
    }
    // Set before fn runs: the result tells whether the setup worked, not how fn fared.
    ok = true;
    fn();
  }).join();
  return ok;
}

std::string RealIp(const std::vector<std::string>& args, bool* ok) {
  std::vector<std::string> argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = lib::process::Run(argv, lib::process::Output::Stdout, {.timeout = std::chrono::seconds(10)});
  if (ok) *ok = r.ok();
  return r.output;
}

std::string WordAfter(const std::string& text, const std::string& key) {
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    if (w == key && words >> w) return w;
  }
  return {};
}

bool RealIpAll(const std::vector<std::vector<std::string>>& calls, std::string* why) {
  for (const auto& args : calls) {
    bool ok = false;
    RealIp(args, &ok);
    if (ok) continue;
    if (why) {
      *why = "ip";
      for (const std::string& a : args) *why += " " + a;
      *why += " failed";
    }
    // Calls that already succeeded are not undone.
    return false;
  }
  return true;
}

bool AddLinkPair(std::string* why) {
  // A veth end has carrier only when both ends are up, hence eth1 too. nodad skips duplicate
  // address detection, so the IPv6 address is usable at once.
  return RealIpAll({
      {"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"},
      {"address", "add", "10.0.0.5/24", "dev", "eth0"},
      {"address", "add", "10.0.0.6/24", "dev", "eth0"},
      {"-6", "address", "add", "fd00::5/64", "dev", "eth0", "nodad"},
      {"link", "set", "eth1", "up"},
      {"link", "set", "eth0", "up"}}, why);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool MakeNullDevice(const std::string& path) {
  // The umask trims mknod's mode, for example 0666 to 0644 under 022, so chmod sets it again. A
  // path that already exists makes mknod fail.
  return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 && ::chmod(path.c_str(), 0666) == 0;
}

}  // namespace testing_host
