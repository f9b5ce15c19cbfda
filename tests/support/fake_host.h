// Test fixtures for code that runs host tools or writes host files: recording
// fake programs put alone on PATH, the log capture, and a private mount
// namespace in which /etc and /run are the test's own, so nothing a test does
// reaches the host's real files. (/tmp stays the host's: the build itself may
// live there.)
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/text_file.h"

namespace testing_host {

// Scratch folder inside the private /run, for the files a test makes.
inline constexpr char kScratch[] = "/run/tarnvel-test";

// Once per process: private mounts, tmpfs on /run, and an overlay on /etc
// whose changes live in that /run. False (with the reason) on failure.
bool IsolateHostFiles(std::string* why);

// Binds file over target (both must exist) until the object goes away.
class BindOver {
 public:
  BindOver(const std::string& file, const std::string& target);
  ~BindOver();
  bool ok() const { return ok_; }

 private:
  std::string target_;
  bool ok_ = false;
};

// A folder of fake programs that is the whole PATH while the object lives;
// making one isolates the process's host files first.
// Each fake appends one line to a shared record, "name [arg1] [arg2]...",
// then runs its shell body; the body sees $REC (the record's path). A call
// that reads standard input as a file ("/dev/stdin", "-batch -") also records
// each input line, indented by two spaces, before the body runs, and the body
// still reads that input (record_input.h).
class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Writes (or replaces) the fake program name running body for every call.
  void Add(const std::string& name, const std::string& body);
  // One call a fake answers: a shell case pattern matched against the call's
  // arguments joined by single spaces ("$*"), and the shell lines that answer
  // it as the real tool would (empty: success without output).
  struct Answer {
    std::string call;
    std::string body;
  };
  // Writes (or replaces) the fake program name that answers these calls, the
  // first matching pattern winning. Any other call fails loudly, as no test
  // wrote it: "<name>: the test's fake has no answer for: <args>" on standard
  // error, exit status 1, and that line in the record too.
  void Answers(const std::string& name, const std::vector<Answer>& answers);
  // The recorded lines in order.
  std::vector<std::string> Calls() const;
  // The recorded lines that begin with prefix.
  std::vector<std::string> CallsOf(std::string_view prefix) const;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }
  // The record's path; fakes may keep state in files named after it.
  const std::string& record() const { return record_; }

 private:
  std::string dir_;
  std::string record_;
  std::string oldPath_;
};

// A program run in the background with its standard output and error each
// captured; killed and waited for at the latest when the object goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& dir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits (up to about 10 s) until the process catches both SIGINT and SIGTERM.
  bool WaitCatching();
  void Signal(int sig);
  // Whether the standard output holds text yet (waits up to about 10 s).
  bool WaitOutput(std::string_view text);
  // The same for the standard error.
  bool WaitError(std::string_view text);
  // Waits for the end; the wait status.
  int Wait();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void Drain(bool block);
  bool WaitFor(const std::string& stream, std::string_view text);
  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

// Runs fn on a thread of its own inside a new network namespace with loopback
// up and a tun device called dev (up), so that the real `ip` run from fn acts
// on nothing but that namespace, which goes when fn returns. False (with the
// reason) when the namespace or device cannot be made.
bool InNetworkNamespace(const std::string& dev, const std::function<void()>& fn, std::string* why);

// The real ip (never a fake on PATH) run with args: its standard output, and
// in *ok whether it succeeded.
std::string RealIp(const std::vector<std::string>& args, bool* ok = nullptr);
// Runs the real ip once for each argument list, in order; false (with the
// failing call in *why) at the first failure.
bool RealIpAll(const std::vector<std::vector<std::string>>& calls, std::string* why);
// The word after key in text ("dev" in `ip route get` output); empty when none.
std::string WordAfter(const std::string& text, const std::string& key);
// In the current network namespace: a veth pair eth0 (10.0.0.5/24 and
// 10.0.0.6/24, fd00::5/64) and eth1, both up. False (with the failing
// command in *why) on failure.
bool AddLinkPair(std::string* why);

using testing_support::ReadFile;
using testing_support::WriteFile;
bool Exists(const std::string& path);
// A character device node like /dev/null (empty when read, harmless to open)
// at path, mode 0666. False on failure.
bool MakeNullDevice(const std::string& path);

}  // namespace testing_host
