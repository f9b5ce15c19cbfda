// Child processes under bounds: a time limit that kills the whole process
// group, a cap on captured output, a text on standard input, and a child
// whose descendants keep its output open.
#include "lib/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

using lib::process::Options;
using lib::process::Output;
namespace lp = lib::process;
using namespace std::chrono_literals;

// True while pid names a process that is not a zombie.
bool Alive(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] != 'Z';
}

// Whether pid ends (a signal reaches another's process a moment after kill);
// waits up to about 10 s.
bool Ends(const std::string& pid) {
  for (int i = 0; i < 1000 && Alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !Alive(pid);
}

TEST(Process, ChildPastItsTimeLimitIsKilledWithItsGroup) {
  for (Output output : {Output::Discard, Output::Stdout, Output::Combined, Output::Inherit}) {
    std::string pidFile = ::testing::TempDir() + "/grandchild-" + std::to_string(::getpid()) + ".pid";
    auto r = lp::Run({"sh", "-c", "sleep 1000 & echo $! > " + pidFile + "; sleep 1000"}, output,
                 Options{.timeout = 200ms});
    EXPECT_EQ(r.error, "killed: ran longer than 200ms");
    EXPECT_TRUE(r.timedOut);
    std::ifstream in(pidFile);
    std::string grandchild;
    ASSERT_TRUE(std::getline(in, grandchild));
    EXPECT_TRUE(Ends(grandchild)) << "the sleep the child started is still running";
  }
}

TEST(Process, RunawayOutputIsCutAtTheCap) {
  auto r = lp::Run({"yes"}, Output::Stdout, Options{.maxOutput = 100000});
  EXPECT_EQ(r.output.size(), 100000u);
  EXPECT_TRUE(r.output.starts_with("y\ny\n"));
  EXPECT_EQ(r.error, "killed: output over 100000 bytes");
  EXPECT_FALSE(r.timedOut);

  auto small = lp::Run({"printf", "abc"}, Output::Stdout, Options{.maxOutput = 3});
  EXPECT_EQ(small.output, "abc");
  EXPECT_EQ(small.error, "");
}

TEST(Process, InputReachesStandardInput) {
  std::string big(1 << 20, 'x');  // more than a pipe holds while the child writes back
  struct Case {
    std::string input;
    std::vector<std::string> argv;
    std::string output, error;
  } cases[] = {
      {"nameserver 1.1.1.1\nnameserver 9.9.9.9\n", {"cat"}, "nameserver 1.1.1.1\nnameserver 9.9.9.9\n", ""},
      {big, {"cat"}, big, ""},
      {big, {"true"}, "", ""},  // a child that never reads: no SIGPIPE for us
      {"", {"cat"}, "", ""},    // no input: /dev/null
  };
  for (const Case& c : cases) {
    auto r = lp::Run(c.argv, Output::Stdout, Options{.timeout = 10s, .input = c.input});
    EXPECT_EQ(r.error, c.error) << c.argv[0];
    EXPECT_TRUE(r.output == c.output) << c.argv[0] << " gave " << r.output.size() << " bytes";
  }
}

TEST(Process, ReturnsWhenTheChildEndsThoughItsOutputStaysOpen) {
  // The background sleep holds the output pipe; the child itself ends at once.
  auto r = lp::Run({"sh", "-c", "sleep 1000 & echo $!"}, Output::Stdout, Options{.timeout = 10s});
  EXPECT_EQ(r.error, "");
  ASSERT_FALSE(r.output.empty());
  std::string pid = r.output.substr(0, r.output.size() - 1);
  ::kill(std::stoi(pid), SIGKILL);
}

TEST(Process, ExitStatusAndSignalWithinTheLimit) {
  EXPECT_EQ(lp::Run({"sh", "-c", "exit 3"}, Output::Discard, Options{.timeout = 10s}).error, "exit status 3");
  EXPECT_EQ(lp::Run({"sh", "-c", "kill -TERM $$"}, Output::Discard, Options{.timeout = 10s}).error,
            "signal: terminated");
  auto ok = lp::Run({"sh", "-c", "echo out; echo err >&2"}, Output::Combined, Options{.timeout = 10s});
  EXPECT_EQ(ok.output, "out\nerr\n");
  EXPECT_TRUE(ok.ok());
}

}  // namespace
