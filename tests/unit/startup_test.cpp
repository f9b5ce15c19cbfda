// The start-up sequence of the real binary (mode "test") up to the configuration,
// with the host's tools replaced by recording fakes and its files kept private.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "config/config.h"
#include "internal/host/runner.h"
#include "tests/support/fake_host.h"
#include "tests/support/file_kinds.h"
#include "tests/support/free_port.h"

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
    auto r = RunBinary(user);
    EXPECT_TRUE(r.ok()) << r.error << "\n" << r.output;  // exit status 0 on every orderly ending
    return r.output;
  }

  host::RunResult RunBinary(const std::string& user = "", const std::string& args = "") {
    std::string script = "cd '" + dir_.string() + "' || exit 9\n" + TARNVEL_TEST_BINARY + args +
                         " > out.txt 2>&1 & pid=$!\n"
                         "n=0\n"
                         "while [ $n -lt 100 ] && kill -0 $pid 2>/dev/null; do\n"
                         "  /bin/grep -q -e 'Listening on' -e 'Creating new config' out.txt && break\n"
                         "  /bin/sleep 0.05; n=$((n+1))\n"
                         "done\n"
                         "/bin/sleep 1; kill -TERM $pid 2>/dev/null; wait $pid; rc=$?\n"
                         "/bin/cat out.txt; exit $rc\n";
    host::Argv argv = {"/bin/sh", "-c", script};
    if (!user.empty()) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + user, "--regid=65534",
                                 "--clear-groups"});
    }
    // Up to 5 s for the start, 1 s serving, then the clean-up: more than a
    // host tool's limit, so the script gets one of its own.
    return host::RunArgvCombined(argv, host::Limit{60000});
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

// --config chooses the file in any build mode, for the console as for the commands.
TEST_F(StartupTest, ConfigOptionChoosesTheFile) {
  fs::create_directories(dir_ / "sub");
  auto r = RunBinary("", " --config sub/custom.json");
  EXPECT_TRUE(r.ok()) << r.error << "\n" << r.output;
  EXPECT_NE(r.output.find(" Using: sub/custom.json\n"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "custom.json"));
  EXPECT_FALSE(fs::exists(dir_ / "tarnvel.json"));
}

// The clean-up stops the tunnel the console owns: here wg0, which an earlier
// run started (its mark) and this one adopts.
TEST_F(StartupTest, ATakenListenAddressEndsWithTheCleanUp) {
  testing_support::HeldPort taken;  // the binary cannot listen there
  std::string listen = "127.0.0.1:" + std::to_string(taken.port());
  ASSERT_TRUE(testing_host::WriteFile((dir_ / "tarnvel.json").string(),
                                      "{\"HttpListen\":\"" + listen + "\",\"WgInterface\":\"wg0\"}",
                                      0600));
  ASSERT_TRUE(testing_host::WriteFile((dir_ / "tarnvel.tunnel").string(), "wg0\n", 0600));
  fakes_.Answers("ip", {{"link show dev wg0", ""}, {"link delete dev wg0", ""}});
  std::string out = Run();
  size_t listening = out.find("Listening on " + listen + "\n");
  ASSERT_NE(listening, std::string::npos) << out;
  size_t error = out.find(" listen tcp " + listen + ": bind: address already in use\n", listening);
  ASSERT_NE(error, std::string::npos) << out;
  EXPECT_NE(out.find("Stopping WireGuard on wg0\n", error), std::string::npos) << out;
  EXPECT_EQ(fakes_.CallsOf("ip [link] [delete]").size(), 1u);
}

// The refusal is a failed exit, so that systemd and scripts see it.
TEST_F(StartupTest, AnyOtherAccountIsRefusedAndTouchesNothing) {
  const std::string kept = "{\"Username\":\"kept\",\"AutoStart\":true}";
  ASSERT_TRUE(testing_host::WriteFile((dir_ / "tarnvel.json").string(), kept, 0666));
  auto r = RunBinary("nobody");
  EXPECT_EQ(r.error, "exit status 1") << r.output;
  const std::string& out = r.output;
  EXPECT_NE(out.find(" This program must be run as root\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Using:"), std::string::npos) << out;
  EXPECT_EQ(testing_host::ReadFile((dir_ / "tarnvel.json").string()), kept);
  EXPECT_TRUE(fakes_.Calls().empty());
}

// A file that exists but does not decode, or names no listen address, stops
// the start with its path and reason and a failed exit; it is never rewritten,
// nothing listens and the tunnel is not touched.
TEST_F(StartupTest, ADamagedFileStopsTheStartAndStaysAsItWas) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Username":"admin","HttpListen":"127.0.0.1:1","WgPeers":[{"ID":"a")", "incomplete JSON at byte 67 of 67"},
      {"{\"Username\": admin}", "syntax error at byte 13 of 19"},
      {"", "incomplete JSON at byte 0 of 0"},
      {"null", "cannot unmarshal null"},
      {R"({"Username":"admin","HttpListen":8000})", "Config.HttpListen of type string"},
      {R"({"Username":"admin","AutoStart":"true"})", "Config.AutoStart of type bool"},
      {R"({"Username":"admin","Password":"$2a$10$x","HttpListen":""})", "HttpListen is empty"},
      {R"({"Username":"admin","Password":"$2a$10$x"})", "HttpListen is empty"},
      // Half an account would reopen the first-run setup to anyone.
      {R"({"Username":"admin","HttpListen":"127.0.0.1:1"})",
       "the account has a user name but no password hash"},
      {R"({"Username":"admin","Password":"","HttpListen":"127.0.0.1:1"})",
       "the account has a user name but no password hash"},
      {R"({"Password":"$2a$10$x","HttpListen":"127.0.0.1:1"})",
       "the account has a password hash but no user name"},
      {R"({"Username":"admin","Password":"$2a$10$x","HttpListen":"127.0.0.1:1","Password":""})",
       "duplicate key \"Password\""},
      {R"({"HttpListen":"127.0.0.1:1","WgPeers":[{"ID":"a","Name":"p","ID":"b"}]})", "duplicate key \"ID\""},
      {R"({"HttpListen":"127.0.0.1:1","GUID":")" + std::string(config::kMaxConfigBytes, 'x') + "\"}", "is larger than 16 MiB"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    std::string file = (dir_ / "tarnvel.json").string();
    ASSERT_TRUE(testing_host::WriteFile(file, text, 0600));
    auto r = RunBinary();
    EXPECT_EQ(r.error, "exit status 1") << r.output;
    size_t line = r.output.find(" Cannot start: ./tarnvel.json: ");
    ASSERT_NE(line, std::string::npos) << r.output;
    EXPECT_NE(r.output.find(reason, line), std::string::npos) << r.output.substr(0, 4000);
    EXPECT_EQ(r.output.find("Listening on"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Creating new config"), std::string::npos) << r.output;
    EXPECT_TRUE(testing_host::ReadFile(file) == text);
    EXPECT_TRUE(fakes_.Calls().empty());
  }
  fs::remove(dir_ / "tarnvel.json");
  fs::create_directory(dir_ / "tarnvel.json");
  auto r = RunBinary();
  EXPECT_EQ(r.error, "exit status 1") << r.output;
  EXPECT_NE(r.output.find(" Cannot start: ./tarnvel.json: is a directory"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::is_directory(dir_ / "tarnvel.json"));
}

// Only a regular file is read as the configuration, and a link is followed
// only to one: a named pipe, a device, or a link to either or to nothing stops
// the start at once with the reason and a failed exit, and nothing at the
// path or behind it changes (a device keeps its mode; a link to nothing is
// not taken for a first start).
TEST_F(StartupTest, OnlyARegularFileIsReadAsTheConfiguration) {
  const fs::path file = dir_ / "tarnvel.json";
  for (const testing_host::SpecialFile& c : testing_host::SpecialFiles()) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::all);
    c.make(file, dir_);
    auto r = RunBinary();
    EXPECT_EQ(r.error, "exit status 1") << r.output;
    EXPECT_NE(r.output.find(std::string(" Cannot start: ./tarnvel.json: ") + c.reason + "\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Listening on"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Creating new config"), std::string::npos) << r.output;
    c.unchanged(file, dir_);
    EXPECT_TRUE(fakes_.Calls().empty());
  }

  // A link to a regular file: the file it leads to is read (and narrowed), the link stays.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::all);
  const std::string text = R"({"HttpListen":"127.0.0.1:0","WgInterface":"wg7"})";
  ASSERT_TRUE(testing_host::WriteFile((dir_ / "real.json").string(), text, 0644));
  fs::create_symlink("real.json", file);
  std::string out = Run();
  EXPECT_NE(out.find("Listening on 127.0.0.1:0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Stopping WireGuard"), std::string::npos) << out;  // it started no tunnel
  EXPECT_EQ(fs::read_symlink(file), "real.json");
  EXPECT_EQ(testing_host::ReadFile((dir_ / "real.json").string()), text);
  EXPECT_EQ(fs::status(dir_ / "real.json").permissions(), fs::perms(0600));
}

// What interrupted writes left in the WireGuard folder (the reference file
// half written, the server's key file, preshared key files: all secrets) is
// removed at start, each logged; files of the same family and links stay.
TEST_F(StartupTest, SecretsLeftInTheWireGuardFolderAreRemovedAtStart) {
  const fs::path wg = "/etc/wireguard";  // the test's own (fake_host.h)
  ASSERT_TRUE(testing_host::WriteFile((dir_ / "tarnvel.json").string(),
                                      R"({"HttpListen":"127.0.0.1:0","WgInterface":"wg0"})", 0600));
  const char* left[] = {"wg0.conf.tmp-Ab12Cd", "psk-Ef34Gh", "self.key"};
  const char* kept[] = {"wg0.conf", "psk-notes.txt"};
  for (const char* name : left) ASSERT_TRUE(testing_host::WriteFile((wg / name).string(), "secret", 0600));
  for (const char* name : kept) ASSERT_TRUE(testing_host::WriteFile((wg / name).string(), "mine", 0600));
  ASSERT_TRUE(testing_host::WriteFile((dir_ / "outside").string(), "keep", 0600));
  fs::create_symlink(dir_ / "outside", wg / "psk-Ln5Ln6");
  std::string out = Run();
  for (const char* name : left) {
    EXPECT_FALSE(fs::exists(wg / name)) << name;
    EXPECT_NE(out.find(" Removed " + (wg / name).string() + ", "), std::string::npos) << out;
  }
  for (const char* name : kept) EXPECT_EQ(testing_host::ReadFile((wg / name).string()), "mine") << name;
  EXPECT_TRUE(fs::is_symlink(wg / "psk-Ln5Ln6"));
  EXPECT_EQ(testing_host::ReadFile((dir_ / "outside").string()), "keep");
  for (const char* name : kept) fs::remove(wg / name);
  fs::remove(wg / "psk-Ln5Ln6");
}

// Secrets stay private: the file and the session key are narrowed to 0600,
// and the leftovers of an interrupted save are removed at start.
TEST_F(StartupTest, SecretFilesAreNarrowedAndLeftoversRemoved) {
  std::string file = (dir_ / "tarnvel.json").string();
  ASSERT_TRUE(testing_host::WriteFile(file, R"({"HttpListen":"127.0.0.1:0","WgInterface":"wg0"})", 0644));
  ASSERT_TRUE(testing_host::WriteFile((dir_ / "tarnvel-session.key").string(), std::string(32, 'k'), 0644));
  ASSERT_TRUE(testing_host::WriteFile(file + ".tmp-Ab12Cd", R"({"Password":"$2a$10$x"})", 0600));
  std::string out = Run();
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir_ / "tarnvel-session.key").permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(file + ".tmp-Ab12Cd"));
  EXPECT_NE(out.find("Narrowed the mode of ./tarnvel.json from 0644 to 0600"), std::string::npos) << out;
  EXPECT_NE(out.find("Narrowed the mode of ./tarnvel-session.key from 0644 to 0600"), std::string::npos) << out;
  EXPECT_NE(out.find("Removed ./tarnvel.json.tmp-Ab12Cd"), std::string::npos) << out;
}

}  // namespace
