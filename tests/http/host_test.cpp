// DNS rebinding: a hostile page whose own name was made to resolve to the
// console names itself in Host and, as its own origin, passes the cross-site
// check. Every request whose Host is not one of the console's names is
// answered 421 before any page runs: a fresh console cannot be set up that
// way, nor a set-up one logged into, read or changed. The console's own
// names are served as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/console.h"
#include "tests/support/page_fixture.h"

namespace {

using testhttp::Call;
using testhttp::Console;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Host and Origin as a rebound page sends them.
Headers Rebound(const std::string& host) { return {{"Host", host}, {"Origin", "http://" + host}}; }

std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::string WithPublicName(std::string config, const std::string& name) {
  std::string err;
  config::Config c = config::Decode(config, &err);
  c.WgSelf.FQDN = name;
  return config::Encode(c);
}

// Hostile names, each with the console's port: another site's, and names that
// merely begin or end like one of the console's own.
std::vector<std::string> HostileHosts(const Console& c) {
  std::string port = ":" + std::to_string(c.Port());
  return {"rebind.attacker.example" + port, "127.0.0.1.attacker.example" + port,
          "localhost.attacker.example" + port, HostName() + ".attacker.example" + port,
          "vpn.example.org.attacker.example" + port, "attacker" + port};
}

TEST(Rebinding, AFreshConsoleCannotBeSetUpThroughAHostileName) {
  Console fresh(R"({"NetworkCIDR":"192.168.99.0/24"})");
  ASSERT_TRUE(fresh.Running()) << fresh.Log();
  testhttp::FakeHost(fresh);
  const std::string setup =
      "username=evil&password=pw&networkcidr=10.6.0.0%2F24&fqdn=rebind.attacker.example&action=save";
  std::string before = fresh.ConfigText();
  testhttp::ClearCalls(fresh);
  for (const std::string& host : HostileHosts(fresh)) {
    SCOPED_TRACE(host);
    auto post = fresh.Do(Call{"POST", "/initialize", "", setup, Rebound(host), {}});
    EXPECT_EQ(post.status, 421);
    EXPECT_TRUE(post.body.starts_with("421 Misdirected Request")) << post.body;
    EXPECT_EQ(post.SetCookieLine(), "");
    auto get = fresh.Do(Call{"GET", "/initialize", "", "", Rebound(host), {}});
    EXPECT_EQ(get.status, 421);
    EXPECT_EQ(get.body.find("<form"), std::string::npos);
  }
  EXPECT_EQ(fresh.ConfigText(), before);
  EXPECT_TRUE(testhttp::Calls(fresh).empty());  // no tool ran
  EXPECT_EQ(fresh.Get("/").Header("Location"), "/initialize");  // still to be set up
}

TEST(Rebinding, ASetUpConsoleCannotBeLoggedIntoReadOrChangedThroughAHostileName) {
  Console c(WithPublicName(testhttp::SetUpConfig("admin", "pw"), "vpn.example.org"));
  ASSERT_TRUE(c.Running()) << c.Log();
  testhttp::FakeHost(c);
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty());
  std::string before = c.ConfigText();
  testhttp::ClearCalls(c);
  for (const std::string& host : HostileHosts(c)) {
    SCOPED_TRACE(host);
    auto login = c.Do(Call{"POST", "/login", "", "username=admin&password=pw", Rebound(host), {}});
    EXPECT_EQ(login.status, 421);
    EXPECT_EQ(login.SetCookieLine(), "");
    // A cookie the browser holds for the rebound name (it never would hold
    // the console's, which is for another site) opens nothing either.
    for (const char* page : {"/network", "/server", "/peer", "/"}) {
      auto get = c.Do(Call{"GET", page, cookie, "", Rebound(host), {}});
      EXPECT_EQ(get.status, 421) << page;
      EXPECT_EQ(get.body.find("<html"), std::string::npos) << page;
    }
    auto save = c.Do(Call{"POST", "/server", cookie, "postup=touch+%2Ftmp%2Fowned&action=save", Rebound(host), {}});
    EXPECT_EQ(save.status, 421);
    auto start = c.Do(Call{"POST", "/network", cookie, "action=start", Rebound(host), {}});
    EXPECT_EQ(start.status, 421);
  }
  EXPECT_EQ(c.ConfigText(), before);
  EXPECT_TRUE(testhttp::Calls(c).empty());  // nothing started
}

// A request without Host on HTTP/1.1, or with an empty one, names nothing.
TEST(Rebinding, ARequestWithoutAHostIsRefused) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  for (const std::string& request : {std::string("GET /login HTTP/1.1\r\nConnection: close\r\n\r\n"),
                                     std::string("GET /login HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n")}) {
    std::string answer = c.Raw(request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 421 Misdirected Request\r\n")) << answer.substr(0, 200);
  }
}

// Every name of the console's own, in any letter case and with or without
// the port, is served as before: the login page, and a login posted from a
// page of that same name.
TEST(Rebinding, TheConsolesOwnNamesAreServed) {
  Console c(WithPublicName(testhttp::SetUpConfig("admin", "pw"), "vpn.example.org"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string port = ":" + std::to_string(c.Port());
  std::string host = HostName();
  const std::string names[] = {
      "127.0.0.1" + port, "127.0.0.1", "localhost" + port, "[::1]" + port,
      "10.0.0.5" + port,  // the test network's eth0: an address of the host's own
      host + port, host + ".local" + port, "vpn.example.org" + port, "vpn.example.org",
      "LOCALHOST" + port, "VPN.Example.ORG" + port,
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto page = c.Do(Call{"GET", "/login", "", "", {{"Host", name}}, {}});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<form"), std::string::npos);
    auto login = c.Do(Call{"POST", "/login", "", "username=admin&password=pw", Rebound(name), {}});
    EXPECT_EQ(login.status, 303);
    EXPECT_EQ(login.Header("Location"), "/");
    EXPECT_NE(login.SessionCookie(), "");
  }
}

// The public name is read from the file as it is now: a name set after the
// start is known at once, and one taken away is not.
TEST(Rebinding, ThePublicNameIsTheOneInTheFileNow) {
  std::string base = testhttp::SetUpConfig("admin", "pw");
  Console c(base);
  ASSERT_TRUE(c.Running()) << c.Log();
  auto status = [&] { return c.Do(Call{"GET", "/login", "", "", {{"Host", "vpn.example.net"}}, {}}).status; };
  EXPECT_EQ(status(), 421);
  std::string withName = c.ConfigText();
  std::ofstream(c.Dir() / "tarnvel.json", std::ios::binary | std::ios::trunc)
      << WithPublicName(withName, "vpn.example.net");
  EXPECT_EQ(status(), 200);
  std::ofstream(c.Dir() / "tarnvel.json", std::ios::binary | std::ios::trunc) << withName;
  EXPECT_EQ(status(), 421);
}

}  // namespace
