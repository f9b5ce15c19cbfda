// What is not a regular file, made at a path for the tests of the readers
// that must refuse it: how each is made, the reason the console gives, and a
// check that it and what it leads to are still as they were.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "tests/support/fake_host.h"

namespace testing_host {

struct SpecialFile {
  const char* what;
  // Makes it at path; dir is the folder around it, free for what it leads to.
  std::function<void(const std::filesystem::path& path, const std::filesystem::path& dir)> make;
  const char* reason;
  std::function<void(const std::filesystem::path& path, const std::filesystem::path& dir)> unchanged;
};

inline std::vector<SpecialFile> SpecialFiles() {
  namespace fs = std::filesystem;
  using P = const fs::path&;
  auto device = [](P p) { ASSERT_TRUE(MakeNullDevice(p.string())) << p; };
  return {
      {"named pipe", [](P path, P) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "is a named pipe, not a regular file", [](P path, P) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path))); }},
      {"device node", [device](P path, P) { device(path); }, "is a character device, not a regular file",
       [](P path, P) { EXPECT_EQ(fs::symlink_status(path).permissions(), fs::perms(0666)); }},
      {"link to a device",
       [device](P path, P dir) {
         device(dir / "null");
         fs::create_symlink(dir / "null", path);
       },
       "is a character device, not a regular file",
       [](P path, P dir) {
         EXPECT_EQ(fs::read_symlink(path), dir / "null");
         EXPECT_EQ(fs::status(dir / "null").permissions(), fs::perms(0666));
       }},
      {"link to nothing", [](P path, P dir) { fs::create_symlink(dir / "gone", path); },
       "is a symbolic link to a missing file",
       [](P path, P dir) {
         EXPECT_EQ(fs::read_symlink(path), dir / "gone");
         EXPECT_FALSE(fs::exists(dir / "gone"));
       }},
  };
}

}  // namespace testing_host
