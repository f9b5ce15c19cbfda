// The real binary (mode "test") ended by signals: the lines it prints, the
// clean-up it runs (seen through recording fakes of ip, resolvectl and a
// PreDown command) and its exit status. Only a tunnel the console owns is
// stopped: here one that an earlier run started (its mark beside the
// configuration), which the console adopts at start.
#include "internal/host/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "tests/support/fake_host.h"

namespace {

namespace fs = std::filesystem;
using testing_host::Child;
using testing_host::FakeTools;
using Lines = std::vector<std::string>;

constexpr char kConfig[] =
    R"({"HttpListen":"127.0.0.1:0","WgInterface":"wg0","AutoStart":false,"WgSelf":{"PreDown":"down now"}})";

class CleanupExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
    dir_ = fakes.dir() + "/work";
    fs::create_directories(dir_);
    ASSERT_TRUE(testing_host::WriteFile(dir_ + "/tarnvel.json", kConfig, 0600));
    // wg0 exists from SetLink until it is deleted.
    fakes.Answers("ip", {{"link show dev wg0",
                          "[ -e \"$REC.wg0\" ] || { echo 'Device \"wg0\" does not exist.' >&2; exit 1; }\n"
                          "printf '5: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc noqueue state UNKNOWN "
                          "mode DEFAULT group default qlen 1000\\n    link/none \\n'"},
                         {"link delete dev wg0", "rm \"$REC.wg0\""}});
    fakes.Answers("resolvectl", {{"revert wg0", ""}});
  }
  void SetLink() { ASSERT_TRUE(testing_host::WriteFile(fakes.record() + ".wg0", "")); }
  bool LinkExists() const { return testing_host::Exists(fakes.record() + ".wg0"); }
  std::string MarkPath() const { return dir_ + "/tarnvel.tunnel"; }
  // wg0 up and marked as this console's, as an earlier run leaves it.
  void OwnedTunnel() {
    SetLink();
    ASSERT_TRUE(testing_host::WriteFile(MarkPath(), "wg0\n", 0600));
  }
  FakeTools fakes;
  std::string dir_;
};

TEST_F(CleanupExitTest, InterruptAndTerminateStopTheTunnelAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    fakes.Answers("down", {{"now", ""}});
    ::unlink(fakes.record().c_str());
    OwnedTunnel();
    Child child({TARNVEL_TEST_BINARY}, dir_);
    ASSERT_TRUE(child.WaitCatching()) << child.err();
    ASSERT_TRUE(child.WaitOutput("Listening on")) << child.err();
    child.Signal(sig);
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig << " " << status;
    EXPECT_EQ(child.out(),
              "Using DNS management tool: systemd-resolved\n"
              "Listening on 127.0.0.1:0\n"
              "\nReceived signal, exiting...\nStopping WireGuard on wg0\n");
    // The adoption's look at wg0, then the stop, and the look that finds it gone.
    EXPECT_EQ(fakes.Calls(), (Lines{"ip [link] [show] [dev] [wg0]", "resolvectl [revert] [wg0]", "down [now]",
                                    "ip [link] [show] [dev] [wg0]", "ip [link] [delete] [dev] [wg0]",
                                    "ip [link] [show] [dev] [wg0]"}))
        << sig;
    EXPECT_FALSE(LinkExists());
    EXPECT_FALSE(testing_host::Exists(MarkPath())) << sig;
  }
}

// A console that never started a tunnel changes nothing at its end, even with
// an interface of its stored name up (the host's own): no DNS revert, no
// PreDown, no delete, not even a look at it.
TEST_F(CleanupExitTest, AConsoleThatStartedNoTunnelRunsNoCommandAtItsEnd) {
  fakes.Answers("down", {{"now", ""}});
  for (bool hostsOwn : {true, false}) {
    ::unlink(fakes.record().c_str());
    ::unlink((fakes.record() + ".wg0").c_str());
    if (hostsOwn) SetLink();
    Child child({TARNVEL_TEST_BINARY}, dir_);
    ASSERT_TRUE(child.WaitCatching()) << child.err();
    ASSERT_TRUE(child.WaitOutput("Listening on")) << child.err();
    child.Signal(SIGTERM);
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(child.out(),
              "Using DNS management tool: systemd-resolved\n"
              "Listening on 127.0.0.1:0\n"
              "\nReceived signal, exiting...\n");
    EXPECT_EQ(fakes.Calls(), Lines{}) << hostsOwn;
    EXPECT_EQ(LinkExists(), hostsOwn);
  }
}

// A mark whose interface went meanwhile is cleared at start, and the end
// then has nothing to stop.
TEST_F(CleanupExitTest, AMarkWhoseInterfaceIsGoneIsClearedAtStart) {
  fakes.Answers("down", {{"now", ""}});
  ASSERT_TRUE(testing_host::WriteFile(MarkPath(), "wg0\n", 0600));
  Child child({TARNVEL_TEST_BINARY}, dir_);
  ASSERT_TRUE(child.WaitCatching()) << child.err();
  ASSERT_TRUE(child.WaitOutput("Listening on")) << child.err();
  EXPECT_FALSE(testing_host::Exists(MarkPath()));
  child.Signal(SIGTERM);
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(child.out().find("Stopping"), std::string::npos) << child.out();
  EXPECT_EQ(fakes.Calls(), Lines{"ip [link] [show] [dev] [wg0]"});
  EXPECT_NE(child.err().find("The tunnel this console started on wg0 is gone; its mark is cleared"),
            std::string::npos) << child.err();
}

TEST_F(CleanupExitTest, ASecondSignalDuringCleanUpChangesNothing) {
  fakes.Answers("down", {{"now", "touch \"$REC.down\"; sleep 1"}});
  OwnedTunnel();
  Child child({TARNVEL_TEST_BINARY}, dir_);
  ASSERT_TRUE(child.WaitCatching()) << child.err();
  child.Signal(SIGTERM);
  for (int i = 0; i < 500 && !testing_host::Exists(fakes.record() + ".down"); ++i) ::usleep(10000);
  child.Signal(SIGTERM);
  child.Signal(SIGINT);
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fakes.CallsOf("ip [link] [delete]").size(), 1u);
  EXPECT_EQ(fakes.CallsOf("down").size(), 1u);
}

// A hang-up reloads the HTTPS certificate (here HTTPS is off: nothing to
// reload) and the console goes on; the clean-up runs once, at the end.
TEST_F(CleanupExitTest, HangUpReloadsAndTheConsoleGoesOn) {
  fakes.Answers("down", {{"now", ""}});
  OwnedTunnel();
  Child child({TARNVEL_TEST_BINARY}, dir_);
  ASSERT_TRUE(child.WaitCatching()) << child.err();
  ASSERT_TRUE(child.WaitOutput("Listening on")) << child.err();
  child.Signal(SIGHUP);
  ASSERT_TRUE(child.WaitError("Hang-up: HTTPS is off, no certificate to reload")) << child.err();
  child.Signal(SIGTERM);
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(child.out(),
            "Using DNS management tool: systemd-resolved\n"
            "Listening on 127.0.0.1:0\n"
            "\nReceived signal, exiting...\nStopping WireGuard on wg0\n");
  EXPECT_EQ(fakes.CallsOf("down").size(), 1u);
}

}  // namespace
