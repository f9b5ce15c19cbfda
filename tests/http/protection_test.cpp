// What protects the console from other sites and from a damaged file: forms
// posted from another origin are refused, every page answer carries the
// browser protections, and a file that stops decoding (or would leave the
// console without its account) while it runs gives every page a short 500 and
// is never written over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/console.h"

namespace {

using testhttp::Call;
using testhttp::Console;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(CrossSite, FormsFromAnotherOriginAreRefusedAndChangeNothing) {
  Console fresh(R"({"NetworkCIDR":"192.168.99.0/24"})");
  ASSERT_TRUE(fresh.Running()) << fresh.Log();
  Console set(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(set.Running()) << set.Log();
  const std::string setup = "username=evil&password=pw&networkcidr=10.6.0.0%2F24";
  const std::string login = "username=admin&password=pw";
  const Headers foreign[] = {
      {{"Origin", "http://evil.example"}},
      {{"Origin", "null"}},
      {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", "null"}, {"Sec-Fetch-Site", "same-site"}},  // another port or name of the site
      {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}},
      {{"Origin", "http://" + set.Host() + ".evil.example"}},
      {{"Origin", "http://evil.example"}, {"Referer", "http://" + set.Host() + "/login"}},
      {{"Referer", "http://evil.example/form.html"}},
      {{"Referer", "http://evil.example/?http://" + set.Host() + "/"}},
  };
  std::string before = fresh.ConfigText();
  for (const Headers& h : foreign) {
    SCOPED_TRACE(h[0].first + ": " + h[0].second);
    auto s = fresh.Do(Call{"POST", "/initialize", "", setup, h, {}});
    EXPECT_EQ(s.status, 403);
    auto l = set.Do(Call{"POST", "/login", "", login, h, {}});
    EXPECT_EQ(l.status, 403);
    EXPECT_EQ(l.SetCookieLine(), "");
  }
  EXPECT_EQ(fresh.ConfigText(), before);
  EXPECT_EQ(fresh.Get("/").Header("Location"), "/initialize");

  // The console's own forms: the browser names the console as origin or referer.
  const Headers own[] = {{{"Origin", "http://" + set.Host()}},
                         {{"Referer", "http://" + set.Host() + "/login"}},
                         // a page that sends no referrer: the origin is opaque, Fetch Metadata says it is ours
                         {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}},
                         {}};  // a client that sends neither (curl) is let through
  for (const Headers& h : own) {
    auto l = set.Do(Call{"POST", "/login", "", login, h, {}});
    EXPECT_EQ(l.Header("Location"), "/") << (h.empty() ? "none" : h[0].second);
  }
}

// Every answer of the console's pages, open or guarded, refused or served.
TEST(PageHeaders, EveryPageAnswerCarriesTheBrowserProtections) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  const std::pair<std::string, std::string> pages[] = {
      {"/", ""}, {"/login", ""}, {"/initialize", ""}, {"/network", ""}, {"/network", cookie},
      {"/peer/abc", cookie}, {"/logout", ""},
  };
  for (const auto& [target, withCookie] : pages) {
    auto r = c.Get(target, withCookie);
    SCOPED_TRACE(target + (withCookie.empty() ? "" : " logged in"));
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    std::string csp = r.Header("Content-Security-Policy");
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  }
  // Static files are not pages: cacheable, no page policy.
  auto css = c.Get("/css/layout-local.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.Header("Cache-Control"), "max-age=300, must-revalidate");
  EXPECT_EQ(css.Header("Content-Security-Policy"), "");
}

// Every page, setup and login included, answers a short 500 naming the file,
// and sets no cookie.
void ExpectEveryPageRefused(const Console& c, const std::string& cookie) {
  const Call calls[] = {
      {"GET", "/", "", "", {}, {}},
      {"GET", "/initialize", "", "", {}, {}},
      {"POST", "/initialize", "", "username=evil&password=pw&networkcidr=10.6.0.0%2F24", {}, {}},
      {"GET", "/login", "", "", {}, {}},
      {"POST", "/login", "", "username=admin&password=pw", {}, {}},
      {"GET", "/network", cookie, "", {}, {}},
      {"GET", "/peer/abc", cookie, "", {}, {}},
  };
  for (const Call& call : calls) {
    auto r = c.Do(call);
    SCOPED_TRACE(call.method + " " + call.target);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("Internal Server Error: ./tarnvel.json: ")) << r.body;
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << r.body;  // one line
    EXPECT_EQ(r.SetCookieLine(), "");
  }
}

std::string FileText(const Console& c) {
  std::ifstream in(c.Dir() / "tarnvel.json", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file that stops decoding while the console runs (a hand edit gone wrong):
// each page answers a short 500 with the reason, setup does not reopen, and
// the file is never written over. Mended, everything works again.
TEST(DamagedFile, WhileRunningEveryPageAnswers500AndTheFileStays) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  std::string good = c.ConfigText();
  const std::string broken = good.substr(0, good.size() / 2);
  std::ofstream(c.Dir() / "tarnvel.json", std::ios::binary) << broken;
  ExpectEveryPageRefused(c, cookie);
  EXPECT_EQ(FileText(c), broken);
  std::ofstream(c.Dir() / "tarnvel.json", std::ios::binary) << good;
  EXPECT_EQ(c.Get("/network", cookie).status, 200);
}

// Edits that would leave the console without its account, and so reopen the
// first-run setup to anyone on the network: the hash emptied, a second
// "Password" key, the file replaced by a link to nothing. Each is a damaged
// file: refused the same way, nothing written, nobody claims the console.
TEST(DamagedFile, NoEditReopensTheSetup) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  const std::string good = c.ConfigText();
  const fs::path file = c.Dir() / "tarnvel.json";
  config::Config record = c.ConfigRecord();
  ASSERT_FALSE(record.Password.empty());
  record.Password.clear();
  const std::string emptied = config::Encode(record);
  const std::string twice = good.substr(0, good.size() - 1) + ",\"Password\":\"\"}";
  struct Case {
    const char* what;
    std::function<void()> edit;
    std::function<void()> unchanged;
  } cases[] = {
      {"hash emptied", [&] { std::ofstream(file, std::ios::binary) << emptied; },
       [&] { EXPECT_EQ(FileText(c), emptied); }},
      {"a second Password key", [&] { std::ofstream(file, std::ios::binary) << twice; },
       [&] { EXPECT_EQ(FileText(c), twice); }},
      {"a link to nothing",
       [&] {
         fs::remove(file);
         fs::create_symlink("gone.json", file);
       },
       [&] {
         EXPECT_EQ(fs::read_symlink(file), "gone.json");
         EXPECT_FALSE(fs::exists(c.Dir() / "gone.json"));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.edit();
    ExpectEveryPageRefused(c, cookie);
    k.unchanged();
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << good;
    EXPECT_EQ(c.Get("/network", cookie).status, 200);
  }
}

}  // namespace
