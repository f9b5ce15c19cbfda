// The route table as a browser meets it: open and guarded routes, path
// cleaning, static files, methods, HEAD and bad requests.
#include <gtest/gtest.h>

#include "tests/support/console.h"

namespace {

using testhttp::Call;
using testhttp::Console;

// Checks one running console over HTTP, mostly by comparing its answers with tables of expected
// statuses, headers and bodies. The suite set-up starts the console from an edited configuration
// and logs in once. The tests then send that session cookie where a guarded route needs it and
// leave it out where a route has to answer without it. Console and cookie are shared by the whole
// suite, so a test that changed the stored account or stopped the process would break those that
// run after it.
class RoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    // The set-up text is decoded so that one field can be changed, then encoded again for the
    // console to start from.
    config::Config c = config::Decode(testhttp::SetUpConfig("admin", "pw"), &err);
    c.WgSelf.FQDN = "vpn.example.org";  // profiles are handed out only with a public name
    console_ = new Console(config::Encode(c));
    // A failure returns from here before the login is tried, and the console's log goes into the
    // message.
    ASSERT_TRUE(console_->Running()) << console_->Log();
    cookie_ = console_->LoginCookie("admin", "pw");
  }
  static void TearDownTestSuite() {
    delete console_;
    console_ = nullptr;
  }
  // GoogleTest builds a new fixture object for each test, so what must outlive a single test is
  // static.
  static Console* console_;
  static std::string cookie_;
};
Console* RoutesTest::console_ = nullptr;
std::string RoutesTest::cookie_;

TEST_F(RoutesTest, GuardedRoutesReachTheirHandlersWithVariables) {
  // Without a session a guarded page redirects to the login, so an empty cookie would fail every
  // case below with a misleading status.
  ASSERT_FALSE(cookie_.empty());
  // The pages without variables answer with their own window title.
  const std::pair<std::string, std::string> cases[] = {
      {"/network", "<title>Network</title>"},   {"/server", "<title>Server</title>"},
      {"/wgstatus", "<title>WireGuard Status</title>"}, {"/wglog", "<title>WireGuard Log</title>"},
      {"/readme", "<title>Config</title>"},
  };
  for (const auto& [target, title] : cases) {
    auto r = console_->Get(target, cookie_);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_NE(r.body.find(title), std::string::npos) << target;
  }
  // The peer page and its downloads; "fn" keeps ".png" only on the file route.
  struct Peer {
    std::string target, type, disposition;
  };
  // The same picture is a download under file/ and is shown in place without it, while x.conf is a
  // download on both routes. An empty disposition expects no such header value.
  const Peer peerRoutes[] = {
      {"/peer/abc/file/x.png", "image/png", "attachment"},
      {"/peer/abc/file/x.conf", "text/plain; charset=utf-8", "attachment"},
      {"/peer/abc/x.png", "image/png", ""},
      {"/peer/abc/x.conf", "text/plain; charset=utf-8", "attachment"},
      {"/peer/abc", "text/html; charset=utf-8", ""},
  };
  for (const auto& p : peerRoutes) {
    auto r = console_->Get(p.target, cookie_);
    EXPECT_EQ(r.status, 200) << p.target;
    EXPECT_EQ(r.Header("Content-Type"), p.type) << p.target;
    EXPECT_EQ(r.Header("Content-Disposition"), p.disposition) << p.target;
  }
}

TEST_F(RoutesTest, PathsThatNoRouteOwnsEndInTheStaticFiles) {
  struct Case {
    std::string target;
    int status;
    std::string location, bodyPart;  // bodyPart "": the body is empty
  };
  // Two kinds of 301 are told apart. Path cleaning keeps the query: in /css/../network?x=1 the
  // ".." cancels "css", which leaves /network?x=1. The missing slash of a folder is answered with
  // a small link page instead. A trailing slash on /network is not cleaned away and ends in 404.
  const Case cases[] = {
      {"/network/", 404, "", "404 page not found\n"},
      {"/peer/", 404, "", "404 page not found\n"},
      {"/peer/abc/.png", 404, "", "404 page not found\n"},
      {"/nothing", 404, "", "404 page not found\n"},
      {"//network", 301, "/network", ""},  // the router's path cleaning: no body
      {"/css/../network?x=1", 301, "/network?x=1", ""},
      {"/css", 301, "/css/", "<a href=\"/css/\">Moved Permanently</a>.\n\n"},
      {"/css/", 200, "", "<a href=\"layout-local.css\">layout-local.css</a>"},
      {"/css/fonts/", 200, "", "<a href=\"bootstrap-icons.woff2\">"},
      {"/css/layout-local.css", 200, "", "min-height"},
      {"/", 303, "/network", "<a href=\"/network\">See Other</a>.\n\n"},  // Index, never the static folder
  };
  for (const auto& c : cases) {
    // No cookie is sent, so none of these answers may depend on a login.
    auto r = console_->Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    // Searching for an empty string succeeds in any body, so an expected empty body needs a
    // comparison of its own.
    if (c.bodyPart.empty()) {
      EXPECT_EQ(r.body, "") << c.target;
    } else {
      EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << c.target << "\n" << r.body;
    }
    EXPECT_EQ(r.SetCookieLine(), "") << c.target;  // open routes leave the session alone
  }
}

TEST_F(RoutesTest, StaticFilesHaveTheirTypesForAnyMethod) {
  const std::pair<std::string, std::string> cases[] = {
      {"/css/bootstrap.min.css", "text/css; charset=utf-8"},
      {"/css/bootstrap-icons.css", "text/css; charset=utf-8"},
      {"/js/bootstrap.bundle.min.js", "text/javascript; charset=utf-8"},
      {"/js/bootstrap.bundle.min.js.map", "application/json"},
      {"/js/clipboard.js", "text/javascript; charset=utf-8"},
      {"/js/show-password.js", "text/javascript; charset=utf-8"},
      {"/js/init-page.js", "text/javascript; charset=utf-8"},
      {"/css/fonts.css", "text/css; charset=utf-8"},
      {"/css/fonts/roboto-basic-latin-300-normal.woff2", "font/woff2"},
      {"/css/fonts/roboto-mono-cyrillic-300-normal.woff2", "font/woff2"},
      {"/images/tarnvel.svg", "image/svg+xml"},
      {"/images/tarnvel-512.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
  };
  for (const auto& [target, type] : cases) {
    auto get = console_->Get(target, cookie_);
    EXPECT_EQ(get.status, 200) << target;
    EXPECT_EQ(get.Header("Content-Type"), type) << target;
    EXPECT_FALSE(get.body.empty()) << target;
    EXPECT_EQ(get.SetCookieLine(), "") << target;  // even logged in: no refresh
    // The form data and the missing cookie must make no difference: the body has to equal the one
    // GET returned.
    auto post = console_->Post(target, "a=b");
    EXPECT_EQ(post.status, 200) << target;
    EXPECT_EQ(post.body, get.body) << target;
    // HEAD has to announce the length that GET would send, so the expected number is taken from
    // the GET body.
    auto head = console_->Do(Call{"HEAD", target, "", "", {}, {}});
    EXPECT_EQ(head.status, 200) << target;
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size())) << target;
  }
}

TEST_F(RoutesTest, RangesOfAStaticFile) {
  auto full = console_->Get("/css/layout-local.css");
  auto part = console_->Do(Call{"GET", "/css/layout-local.css", "", "", {{"Range", "bytes=0-9"}}, {}});
  EXPECT_EQ(part.status, 206);
  // Both ends of a byte range are included, so 0-9 is ten bytes. The number after the slash in
  // Content-Range is the size of the whole file, not of the part.
  EXPECT_EQ(part.body, full.body.substr(0, 10));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-9/" + std::to_string(full.body.size()));
}

TEST_F(RoutesTest, CraftedRequestsGetAnAnswerAndTheServerGoesOn) {
  // The first request declares 2 MiB but sends none of it, so the 413 has to come from the header
  // alone. "%zz" is no valid escape because z is not a hex digit. The HTTP/1.0 request may leave
  // out Host, which HTTP/1.1 requires.
  const std::pair<std::string, std::string> cases[] = {
      {"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 413 "},
      {"GET /login HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /css/layout-local.css HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& [request, statusLine] : cases) {
    std::string answer = console_->Raw(request);
    EXPECT_TRUE(answer.starts_with(statusLine)) << request.substr(0, 60) << "\n" << answer.substr(0, 200);
  }
  auto odd = console_->Do(Call{"BREW", "/css/layout-local.css", "", "", {}, {}});
  EXPECT_EQ(odd.status, 200);
  // An ordinary request at the end shows that the server still serves after all the odd ones.
  EXPECT_EQ(console_->Get("/css/layout-local.css").status, 200);
}

TEST_F(RoutesTest, KeepsTheConnectionForTheNextRequest) {
  // HTTP/1.1 keeps a connection open by default, so only the second request asks to close it,
  // after both answers.
  std::string two = "GET /css/layout-local.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                    "GET /js/init-page.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer = console_->Raw(two);
  // The search starts at 1 to step over the status line at position 0 and find that of the second
  // answer.
  size_t second = answer.find("HTTP/1.1 200 OK", 1);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 200);
  ASSERT_NE(second, std::string::npos);
  // Searching from the second status line on proves that the script came in the second answer.
  EXPECT_NE(answer.find("bootstrap.Tooltip", second), std::string::npos);
}

}  // namespace
