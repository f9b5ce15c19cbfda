// For the tests that run the host's real ip, wg and wireguard-go: PATH holds
// only the system's folders while a SystemPath lives; SystemToolsTest also
// makes the host files the test's own first.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/fake_host.h"

namespace testing_host {

class SystemPath {
 public:
  SystemPath() {
    const char* path = std::getenv("PATH");
    old_ = path ? path : "";
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  }
  ~SystemPath() { ::setenv("PATH", old_.c_str(), 1); }
  SystemPath(const SystemPath&) = delete;
  SystemPath& operator=(const SystemPath&) = delete;

 private:
  std::string old_;
};

// The real ip and wg, each run counted: while the object lives PATH starts
// with a folder of two scripts that note their tool's name, then exec the
// real one (arguments, standard input and exit status untouched).
class CountedSystemTools {
 public:
  explicit CountedSystemTools(const std::string& dir) : dir_(dir), path_() {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    for (const char* tool : {"ip", "wg"}) {
      WriteFile(dir_ + "/" + tool,
                std::string("#!/bin/sh\necho ") + tool + " >> '" + dir_ + "/runs'\nexec /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin " +
                    tool + " \"$@\"\n",
                0755);
    }
    WriteFile(dir_ + "/runs", "", 0644);
    ::setenv("PATH", (dir_ + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  }
  // How many times tool ran since the object was made.
  size_t Runs(const std::string& tool) const {
    std::string all = ReadFile(dir_ + "/runs");
    size_t n = 0;
    for (size_t at = all.find(tool + "\n"); at != std::string::npos; at = all.find(tool + "\n", at + 1)) {
      n += at == 0 || all[at - 1] == '\n';
    }
    return n;
  }

 private:
  std::string dir_;
  SystemPath path_;  // restores PATH when the object goes
};

class SystemToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(IsolateHostFiles(&why)) << why;
    path_.emplace();
  }
  void TearDown() override { path_.reset(); }

 private:
  std::optional<SystemPath> path_;
};

}  // namespace testing_host
