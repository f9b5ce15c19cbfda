// For the tests that run the host's real ip, wg and wireguard-go: PATH holds
// only the system's folders while a SystemPath lives; SystemToolsTest also
// makes the host files the test's own first.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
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
