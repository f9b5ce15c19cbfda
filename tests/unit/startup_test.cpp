// The start-up sequence of the real binary (mode "test") up to the configuration,
// with the host's tools replaced by recording fakes and its files kept private.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fake_host.h"
#include "internal/tools/runner.h"

namespace {

namespace fs = std::filesystem;
using testing_host::FakeTools;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    dir_ = fs::temp_directory_path() / ("tarnvel-startup-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the binary in dir_ (as another account when user is set); once it has
  // started serving it gets SIGTERM. Returns what it wrote.
  std::string Run(const std::string& user = "") {
    std::string script = "cd '" + dir_.string() + "' || exit 9\n" + TARNVEL_TEST_BINARY +
                         " > out.txt 2>&1 & pid=$!\n"
                         "n=0\n"
                         "while [ $n -lt 100 ] && kill -0 $pid 2>/dev/null; do\n"
                         "  /bin/grep -q -e 'Listening on' -e 'Creating new config' out.txt && break\n"
                         "  /bin/sleep 0.05; n=$((n+1))\n"
                         "done\n"
                         "/bin/sleep 1; kill -TERM $pid 2>/dev/null; wait $pid; rc=$?\n"
                         "/bin/cat out.txt; exit $rc\n";
    tools::Argv argv = {"/bin/sh", "-c", script};
    if (!user.empty()) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + user, "--regid=65534",
                                 "--clear-groups"});
    }
    auto r = tools::RunArgvCombined(argv);
    EXPECT_TRUE(r.ok()) << r.error << "\n" << r.output;  // exit status 0 on every ending
    return r.output;
  }

  FakeTools fakes_;  // ip, wg and the rest answer nothing and change nothing
  fs::path dir_;
};

TEST_F(StartupTest, RootCreatesTheConfigurationInTheWorkingFolder) {
  std::string out = Run();
  EXPECT_NE(out.find(" Starting Tarnvel v0.1.3 (test)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Using: ./tarnvel.json\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Creating new config\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(dir_ / "tarnvel.json"));
}

TEST_F(StartupTest, AnyOtherAccountIsRefusedAndTouchesNothing) {
  const std::string kept = "{\"Username\":\"kept\",\"AutoStart\":true}";
  ASSERT_TRUE(testing_host::WriteFile((dir_ / "tarnvel.json").string(), kept, 0666));
  std::string out = Run("nobody");
  EXPECT_NE(out.find(" This program must be run as root\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Using:"), std::string::npos) << out;
  EXPECT_EQ(testing_host::ReadFile((dir_ / "tarnvel.json").string()), kept);
  EXPECT_TRUE(fakes_.Calls().empty());
}

}  // namespace
