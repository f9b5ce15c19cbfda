// A "dev" build renders from the templates in ./handlers, read on every request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/console.h"

namespace {

namespace fs = std::filesystem;

TEST(DevMode, ReadsTemplatesFromDiskOnEveryRequest) {
  testhttp::Console c(testhttp::SetUpConfig("admin", "pw"), TARNVEL_DEV_BINARY);
  ASSERT_TRUE(c.Running()) << c.Log();

  // No templates in the working folder: the read error is logged, a short 500 sent.
  auto none = c.Get("/login");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "Internal Server Error: the page could not be rendered\n");
  EXPECT_NE(c.Log().find("open handlers/layout.html: no such file or directory"), std::string::npos)
      << c.Log();

  // The templates appear, one of them edited: the next request shows the edit.
  fs::create_directories(c.Dir() / "handlers");
  for (const char* name : {"layout.html", "login.html"}) {
    fs::copy_file(fs::path(TARNVEL_SOURCE_DIR) / "handlers" / name, c.Dir() / "handlers" / name);
  }
  std::ifstream in(c.Dir() / "handlers" / "login.html");
  std::stringstream text;
  text << in.rdbuf();
  std::string edited = text.str();
  edited.replace(edited.find("<h1>Login</h1>"), 14, "<h1>Edited login</h1>");
  std::ofstream(c.Dir() / "handlers" / "login.html") << edited;
  auto page = c.Get("/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Edited login</h1>"), std::string::npos) << page.body;
}

}  // namespace
