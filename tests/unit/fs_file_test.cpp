// Regular files opened and read within a bound: every other kind of file,
// and a link to nothing, refused at once with the reason.
#include "lib/fs/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnvel-fs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RegularFileTest, ReadsOnlyRegularFilesWithinTheBound) {
  const fs::path p = dir_ / "f";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string text;    // what is read, when reason is empty
    std::string reason;  // why it is refused
    bool missing = false;
  } cases[] = {
      {"regular file", [&] { std::ofstream(p) << "0123456789"; }, "0123456789", ""},
      {"empty file", [&] { std::ofstream(p) << ""; }, "", ""},
      {"link to a regular file",
       [&] {
         std::ofstream(dir_ / "t") << "target";
         fs::create_symlink("t", p);
       },
       "target", ""},
      {"one byte over the bound", [&] { std::ofstream(p) << "0123456789x"; }, "", "is larger than 10 bytes"},
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", p); }, "",
       "is a character device, not a regular file"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "", "is a named pipe, not a regular file"},
      {"folder", [&] { fs::create_directory(p); }, "", "is a directory"},
      {"link to nothing", [&] { fs::create_symlink("gone", p); }, "", "is a symbolic link to a missing file"},
      {"link to itself", [&] { fs::create_symlink("f", p); }, "", "too many levels of symbolic links"},
      {"nothing", [] {}, "", "no such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make();
    auto got = lib::fs::ReadRegularFile(p.string(), 10);
    if (c.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().reason;
      EXPECT_EQ(*got, c.text);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().reason, c.reason);
    EXPECT_EQ(got.error().missing, c.missing);
  }
  // A folder that is not there: nothing at the path either.
  auto none = lib::fs::ReadRegularFile((dir_ / "no" / "f").string(), 10);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().missing);
}

TEST_F(RegularFileTest, SetModeChangesTheOpenFile) {
  const fs::path p = dir_ / "f";
  std::ofstream(p) << "x";
  fs::permissions(p, fs::perms(0644));
  auto f = lib::fs::RegularFile::Open(p.string());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Status().st_mode & 07777, 0644u);
  EXPECT_EQ(f->SetMode(0600), 0);
  EXPECT_EQ(f->Status().st_mode & 07777, 0600u);
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0600));
}

}  // namespace
