// What interrupted writes and commands leave in the WireGuard folder, removed
// at start: exactly the files of our own making, never a look-alike, a link
// or what a link points at.
#include "internal/device/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/fake_host.h"

namespace {

namespace fs = std::filesystem;

class WgLeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnvel-wgdir-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "wg");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WgLeftoversTest, RemovesOurLeftoversOnlyAndLogsEach) {
  const fs::path wg = dir_ / "wg";
  const char* leftovers[] = {
      "wg0.conf.tmp-Ab12Cd",  // the reference file half written
      "wg1.conf.tmp-x9Y8z7",  // that of an interface used before
      "psk-Qr5St6",           // a preshared key handed to wg
      "self.key",             // the server's key file of older versions
  };
  const char* lookAlikes[] = {
      "wg0.conf",            "wg1.conf",          "psk-notes.txt",    "psk-Ab12C",
      "psk-Ab12Cd.bak",      "self.key.old",      "wg0.conf.tmp-Ab1", "wg0.conf.tmp-Ab12C!",
      "wg0.conf.tmp-Ab12Cde", "wg 0.conf.tmp-Ab12Cd", "wg0.conf.tmp-Ab12Cd~",
      "averyverylongname.conf.tmp-Ab12Cd",  // no interface has a name that long
  };
  for (const char* name : leftovers) ASSERT_TRUE(testing_host::WriteFile((wg / name).string(), "secret", 0600));
  for (const char* name : lookAlikes) ASSERT_TRUE(testing_host::WriteFile((wg / name).string(), "mine", 0600));
  // Named like leftovers, but not regular files: a link (to a file outside
  // and to nothing), a folder and a named pipe.
  ASSERT_TRUE(testing_host::WriteFile((dir_ / "outside").string(), "keep", 0600));
  fs::create_symlink(dir_ / "outside", wg / "psk-Lk1Lk2");
  fs::create_symlink(dir_ / "outside", wg / "wg0.conf.tmp-Lk1Lk2");
  fs::create_symlink(dir_ / "nothing", wg / "psk-Nn0Nn0");
  fs::create_directory(wg / "psk-Dd4Ee5");
  ASSERT_EQ(::mkfifo((wg / "psk-Ff6Gg7").c_str(), 0600), 0);

  testing_host::LogCapture log;
  std::vector<std::string> removed = device::RemoveWgLeftovers(wg.string());

  std::vector<std::string> want;
  for (const char* name : leftovers) want.push_back((wg / name).string());
  std::sort(removed.begin(), removed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(wg / name))) << name;
  for (const char* name : lookAlikes) EXPECT_TRUE(fs::is_regular_file(wg / name)) << name;
  for (const char* name : {"psk-Lk1Lk2", "wg0.conf.tmp-Lk1Lk2", "psk-Nn0Nn0"}) {
    EXPECT_TRUE(fs::is_symlink(wg / name)) << name;
  }
  EXPECT_EQ(testing_host::ReadFile((dir_ / "outside").string()), "keep");
  EXPECT_TRUE(fs::is_directory(wg / "psk-Dd4Ee5"));
  EXPECT_TRUE(fs::is_fifo(wg / "psk-Ff6Gg7"));

  std::string text = log.Text();
  EXPECT_NE(text.find("Removed " + (wg / "wg0.conf.tmp-Ab12Cd").string() + ", left by an interrupted save\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("Removed " + (wg / "psk-Qr5St6").string() + ", a key file left by an interrupted command\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("Removed " + (wg / "self.key").string() + ", a key file left by an interrupted command\n"),
            std::string::npos) << text;
  EXPECT_EQ(log.Entries().size(), std::size(leftovers)) << text;
}

TEST_F(WgLeftoversTest, AMissingFolderRemovesNothing) {
  testing_host::LogCapture log;
  EXPECT_TRUE(device::RemoveWgLeftovers((dir_ / "none").string()).empty());
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
