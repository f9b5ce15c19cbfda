// The tunnel's ownership mark: where it lives in each build mode, what it
// names, and the marks that name nothing (another boot, a bad name, not a
// regular file).
#include "internal/tunnel/mark.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/settings.h"
#include "lib/fs/file.h"
#include "tests/support/fake_host.h"

namespace {

namespace fs = std::filesystem;

// Checks the mark file through the real file system: tests write it with MarkOwned or by hand and
// read it back with MarkedInterface. The mark's path follows the global config::ConfigFile, so
// SetUp points that at a scratch folder and TearDown puts the old value back for whatever runs
// next in the process. The conf folder is deliberately left out of SetUp, because one test needs
// to see MarkOwned create it; tests that plant a mark by hand create it first.
class TunnelMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
    dir_ = std::string(testing_host::kScratch) + "/tunnel-mark";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    saved_ = config::ConfigFile;
    config::ConfigFile = dir_ + "/conf/tarnvel.json";
  }
  void TearDown() override {
    config::ConfigFile = saved_;
    fs::remove_all(dir_);
  }
  std::string Mark() const { return dir_ + "/conf/tarnvel.tunnel"; }
  static std::string BootId() {
    // The kernel ends this line with a newline, and the expected mark texts add their own, so it
    // is stripped here.
    std::string id = testing_host::ReadFile("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  std::string dir_, saved_;
};

TEST_F(TunnelMarkTest, UnderRunInProdBesideTheConfigurationOtherwise) {
  EXPECT_EQ(tunnel::TunnelMarkPathFor("prod", "/etc/tarnvel.json"), "/run/tarnvel/tunnel");
  // In prod the configuration's folder plays no part; in dev and test the mark sits beside it,
  // with .json replaced by .tunnel.
  EXPECT_EQ(tunnel::TunnelMarkPathFor("prod", "/srv/x/tarnvel.json"), "/run/tarnvel/tunnel");
  EXPECT_EQ(tunnel::TunnelMarkPathFor("dev", "./tarnvel.json"), "./tarnvel.tunnel");
  EXPECT_EQ(tunnel::TunnelMarkPathFor("test", "/srv/x/tarnvel.json"), "/srv/x/tarnvel.tunnel");
  EXPECT_EQ(config::Mode, "test");
  EXPECT_EQ(tunnel::TunnelMarkPath(), Mark());
}

TEST_F(TunnelMarkTest, MarkedUntilClearedOwnerOnlyFolderMade) {
  testing_host::LogCapture log;
  EXPECT_EQ(tunnel::MarkedInterface(), std::nullopt);
  ASSERT_TRUE(tunnel::MarkOwned("wg0"));
  EXPECT_EQ(tunnel::MarkedInterface(), "wg0");
  struct stat st {};
  ASSERT_EQ(::stat(Mark().c_str(), &st), 0);
  // The 07777 mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
  // one of those fails too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(testing_host::ReadFile(Mark()), "wg0\nboot " + BootId() + "\n");
  // A second mark replaces the first whole.
  ASSERT_TRUE(tunnel::MarkOwned("wg7"));
  EXPECT_EQ(tunnel::MarkedInterface(), "wg7");
  // Neither of the two writes may leave a temporary file beside the mark.
  EXPECT_TRUE(lib::fs::RemoveLeftoverTemps(Mark()).empty());
  tunnel::ClearMark();
  EXPECT_EQ(tunnel::MarkedInterface(), std::nullopt);
  EXPECT_FALSE(testing_host::Exists(Mark()));
  tunnel::ClearMark();  // nothing to clear is no failure
  // The capture began before the first read, so reading an absent mark must be silent as well.
  EXPECT_EQ(log.Text(), "");
}

TEST_F(TunnelMarkTest, MarksThatNameNothing) {
  fs::create_directories(dir_ + "/conf");
  struct Case {
    std::string text;
    std::optional<std::string> names;
  };
  // The sixteen-letter name is one over Linux's limit of 15 characters for an interface name.
  const Case cases[] = {
      {"wg0\nboot " + BootId() + "\n", "wg0"},
      {"wg0\n", "wg0"},                     // written where the boot could not be read
      {"  wg0  \r\nboot " + BootId(), "wg0"},
      {"wg0\nboot 00000000-0000-0000-0000-000000000000\n", std::nullopt},  // an earlier boot
      {"", std::nullopt},
      {"\nwg0\n", std::nullopt},
      {"../etc\n", std::nullopt},
      {"wg 0\n", std::nullopt},
      {"abcdefghijklmnop\n", std::nullopt},
      {std::string(4096, 'w'), std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(testing_host::WriteFile(Mark(), c.text, 0600));
    EXPECT_EQ(tunnel::MarkedInterface(), c.names) << c.text;
  }
  ::unlink(Mark().c_str());
  fs::create_directory(Mark());  // not a regular file
  EXPECT_EQ(tunnel::MarkedInterface(), std::nullopt);
}

TEST_F(TunnelMarkTest, UnusableNamesAreNotWrittenAndAFailedClearIsLogged) {
  // The name with a newline would otherwise add a boot line of its own to the mark.
  for (const std::string iface : {"", "..", "a/b", "wg0\nboot x", "abcdefghijklmnop"}) {
    EXPECT_FALSE(tunnel::MarkOwned(iface)) << iface;
    EXPECT_FALSE(testing_host::Exists(Mark())) << iface;
  }
  // The folder is not empty, so neither unlink nor rmdir can remove it, even for root.
  fs::create_directories(Mark() + "/inside");
  testing_host::LogCapture log;
  tunnel::ClearMark();
  EXPECT_NE(log.Text().find("Could not remove the tunnel's mark: remove " + Mark() + ": "), std::string::npos)
      << log.Text();
  EXPECT_FALSE(tunnel::MarkOwned("wg0"));  // a folder in the way is reported
}

}  // namespace
