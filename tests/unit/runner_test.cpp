/*
 * Runs real child processes through the host runners and compares their captured output, error
 * text and log entries with exact expected values. Most cases start a helper program that prints
 * each argument in brackets on its own line, so the output shows where one argument ends and the
 * next begins. Single runs return output and error to the caller, while the hook lists report
 * through the log, which is captured before they start. The tests with hung commands rely on time
 * limits to end them.
 */
#include "internal/host/runner.h"

#include <gtest/gtest.h>

#include <atomic>


#include "tests/support/log_capture.h"
#include "tests/support/reason.h"

using testing_support::ReasonOf;

namespace {

const std::string kPrintArgs = PRINTARGS_PATH;

// Blanks are trimmed from both ends, Unicode ones included, and the rest is cut at each single
// space. Two spaces in a row therefore give an empty argument, an inner tab stays inside its word,
// and quotes, pipes and variables are plain text. A blank line still gives one empty argument, not
// an empty list.
TEST(SplitCommandLine, Table) {
  struct Case {
    std::string line;
    host::Argv want;
  } cases[] = {
      {"  ip link show dev wg0  ", {"ip", "link", "show", "dev", "wg0"}},
      {"ip  route show", {"ip", "", "route", "show"}},
      {"journalctl -re -n 1024 -u tarnvel ", {"journalctl", "-re", "-n", "1024", "-u", "tarnvel"}},
      {"sysctl -w net.ipv4.ip_forward=1; echo done",
       {"sysctl", "-w", "net.ipv4.ip_forward=1;", "echo", "done"}},
      {"echo 'a b' \"$HOME\" | x > y", {"echo", "'a", "b'", "\"$HOME\"", "|", "x", ">", "y"}},
      {"a\tb c\r\n", {"a\tb", "c"}},
      {"\xC2\xA0x y\xE3\x80\x80", {"x", "y"}},
      {"   ", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(host::SplitCommandLine(c.line), c.want) << c.line;
}

TEST(Runner, ArgumentsReachTheProgramOneByOne) {
  auto r = host::RunOsStdOut(kPrintArgs + "  a  b;c $HOME ");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "[]\n[a]\n[]\n[b;c]\n[$HOME]\n");

  auto v = host::RunArgvStdOut({kPrintArgs, "one value with spaces", "", "--x"});
  EXPECT_EQ(v.output, "[one value with spaces]\n[]\n[--x]\n");
}

TEST(Runner, CaptureModesAndErrors) {
  // The word after --stderr goes to standard error, so only the combined run sees it.
  std::string errOnly = kPrintArgs + " --stderr oops";
  EXPECT_EQ(host::RunOsStdOut(errOnly).output, "");
  EXPECT_EQ(host::RunOsCombined(errOnly).output, "[oops]\n");

  // The helper prints its arguments before exiting with 2: a failed run must still return its
  // output beside the error.
  auto failed = host::RunOsCombined(kPrintArgs + " --exit 2");
  EXPECT_EQ(failed.error, "exit status 2");
  EXPECT_EQ(failed.output, "[--exit]\n[2]\n");
  EXPECT_EQ(host::RunOsCombined(kPrintArgs + " --exit 1").error, "exit status 1");
  EXPECT_EQ(host::RunOsCombined("true").error, "");

  EXPECT_NE(host::RunOsCombined("no-such-program-xyz").error.find("not found"), std::string::npos);
  EXPECT_NE(host::RunOsCombined("/no/such/path").error, "");
  EXPECT_NE(host::RunOsCombined("").error, "");
  EXPECT_NE(host::RunOsCombined("   ").error, "");
  // The shell itself expands $$ and ends by a signal, so the reason names the signal instead of an
  // exit status.
  EXPECT_EQ(ReasonOf(host::RunArgvString({"sh", "-c", "kill -TERM $$"})), "signal: terminated");
  EXPECT_EQ(host::RunArgvStdOut({"cat"}).output, "");  // standard input is /dev/null
  EXPECT_EQ(ReasonOf(host::ExecuteCommand("sh", {"-c", "exit 3"})), "exit status 3");
  EXPECT_EQ(ReasonOf(host::ExecuteCommand(kPrintArgs, {"dns", "wg0", "1.1.1.1"})), "");
}

TEST(Runner, PathComesFromTheProcessEnvironment) {
  std::string dir = std::string(PRINTARGS_PATH).substr(0, kPrintArgs.rfind('/'));
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string old = getenv("PATH");
  setenv("PATH", (dir + ":" + old).c_str(), 1);
  auto r = host::RunOsStdOut("printargs x");
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(r.output, "[x]\n");
}

TEST(RunOSCommands, LogsErrorsAndOutputOfEveryLine) {
  testing_host::LogCapture log;
  // The failing line takes two entries, its error and then its empty output as a bare newline. The
  // trailing \r is trimmed with the other blanks, hence [hi].
  host::RunOSCommands({"", "true", "false", kPrintArgs + " hi\r"}, "PostUp",
                       std::chrono::steady_clock::now() + host::kHooksLimit);
  const std::vector<std::string> entries = log.Entries();
  std::vector<std::string> want = {"\n", "exit status 1\n", "\n", "[hi]\n"};
  EXPECT_EQ(entries, want);
}

TEST(RunOSCommands, AHungLineIsKilledAtItsLimitAndTheNextOneRuns) {
  testing_host::LogCapture log;
  host::RunOSCommands({"sleep 1000", kPrintArgs + " next"}, "PreDown",
                       std::chrono::steady_clock::now() + host::kHooksLimit, std::chrono::milliseconds(100));
  const std::vector<std::string> entries = log.Entries();
  std::vector<std::string> want = {"sleep 1000: killed: ran longer than 100ms\n",
                                   "killed: ran longer than 100ms\n", "\n", "[next]\n"};
  EXPECT_EQ(entries, want);
}

// All the lines share one deadline: a hung line gets only what is left of it,
// the lines after it are not run, and the log names each; a cancelled run
// starts no further line.
TEST(RunOSCommands, TheLinesShareOneDeadlineAndStopWhenCancelled) {
  testing_host::LogCapture log;
  // The first sleep uses up the 300 ms, leaving nothing for the two lines after it.
  host::RunOSCommands({"sleep 1000", "sleep 1000", kPrintArgs + " late"}, "PreDown",
                       std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  std::atomic<bool> cancel = true;
  host::RunOSCommands({kPrintArgs + " never"}, "PostUp", std::chrono::steady_clock::now() + host::kHooksLimit,
                       host::kHookLimit, &cancel);
  const std::vector<std::string> entries = log.Entries();
  // Three entries for the killed line, two for those out of time and one for the cancelled run.
  // The assertion stops the test before the indexing below could pass the end.
  ASSERT_EQ(entries.size(), 6u) << ::testing::PrintToString(entries);
  // Only the start is compared, since the time left to the line varies from run to run.
  EXPECT_TRUE(entries[0].starts_with("sleep 1000: killed: ran longer than ")) << entries[0];
  EXPECT_EQ(entries[3], "PreDown: not run, out of time: sleep 1000\n");
  EXPECT_EQ(entries[4], "PreDown: not run, out of time: " + kPrintArgs + " late\n");
  EXPECT_EQ(entries[5], "PostUp: not run, the console is stopping: " + kPrintArgs + " never\n");
}

TEST(Runner, EveryRunnerHonoursItsLimit) {
  using std::chrono::milliseconds;
  const std::string kWant = "killed: ran longer than 50ms";
  EXPECT_EQ(host::RunOsStdOut("sleep 1000", milliseconds(50)).error, kWant);
  EXPECT_EQ(host::RunArgvCombined({"sleep", "1000"}, milliseconds(50)).error, kWant);
  EXPECT_EQ(host::RunOsCombined("sleep 1000", milliseconds(50)).error, kWant);
  EXPECT_EQ(ReasonOf(host::ExecuteCommand("sleep", {"1000"}, "", milliseconds(50))), kWant);
  // The shell's status is that of test, so an empty reason proves the text reached standard input.
  EXPECT_EQ(ReasonOf(host::ExecuteCommand("sh", {"-c", "read a; test \"$a\" = hello"}, "hello\n")), "");
}

}  // namespace
