// The wall clock that dev and test builds let tests move, and that a prod
// build does not carry.
#include <gtest/gtest.h>

#include "tests/support/console.h"

namespace {

TEST(TestClock, ShiftsTheWallClockOfATestBuild) {
  testhttp::Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  EXPECT_EQ(c.Get("/test/clock").body, "0\n");

  struct Case {
    std::string shift;
    int status;
    std::string inForce;
  };
  for (const Case& k : std::vector<Case>{{"90000", 200, "90000\n"},
                                         {"-3600", 200, "-3600\n"},
                                         {"1.5", 400, "-3600\n"},
                                         {"", 400, "-3600\n"},
                                         {"0", 200, "0\n"}}) {
    EXPECT_EQ(c.Post("/test/clock", "shift=" + k.shift).status, k.status) << k.shift;
    EXPECT_EQ(c.Get("/test/clock").body, k.inForce) << k.shift;
  }
  EXPECT_NE(c.Log().find("test clock: shifted by 90000 s"), std::string::npos) << c.Log();
}

}  // namespace
