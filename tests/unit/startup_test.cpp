// The start-up sequence of the real binary (mode "test") up to the configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/tools/runner.h"

namespace {

namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnvel-startup-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::all);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Run(const std::string& user) {
    std::string cmd = "cd " + dir_.string() + " && exec " + TARNVEL_TEST_BINARY;
    tools::Argv argv = user.empty() ? tools::Argv{"sh", "-c", cmd}
                                    : tools::Argv{"setpriv", "--reuid=" + user, "--regid=65534",
                                                  "--clear-groups", "sh", "-c", cmd};
    auto r = tools::RunArgvCombined(argv);
    EXPECT_TRUE(r.ok()) << r.error << r.output;  // exit status 0 on every ending
    return r.output;
  }
  fs::path dir_;
};

TEST_F(StartupTest, RootCreatesTheConfigurationInTheWorkingFolder) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  std::string out = Run("");
  EXPECT_NE(out.find(" Starting Tarnvel v0.1.3 (test)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Using: ./tarnvel.json\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Creating new config\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(dir_ / "tarnvel.json"));
}

TEST_F(StartupTest, AnyOtherAccountIsRefusedAndTouchesNothing) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
  std::ofstream(dir_ / "tarnvel.json") << "{\"Username\":\"kept\"}";
  fs::permissions(dir_ / "tarnvel.json", fs::perms(0666));
  std::string out = Run("nobody");
  EXPECT_NE(out.find(" This program must be run as root\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Using:"), std::string::npos) << out;
  std::ifstream in(dir_ / "tarnvel.json");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "{\"Username\":\"kept\"}");
}

}  // namespace
