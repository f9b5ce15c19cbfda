// The guard, first-run setup, login and logout against the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <vector>

#include "access/session.h"
#include "lib/http/url.h"
#include "lib/text/text.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"

namespace {

using testhttp::Call;
using testhttp::Console;

// The session values inside a cookie the console issued.
boost::json::object Values(const Console& c, const std::string& cookie) {
  auto v = gate::DecodeSessionValue(c.Key(), c.ConfigRecord().Password, cookie, std::time(nullptr));
  EXPECT_TRUE(v) << (v ? "" : v.error().reason);
  return v ? *v : boost::json::object{};
}

// The "return-to" cookie the console set in r, decoded.
std::string ReturnTarget(const testhttp::Response& r) {
  for (const std::string& line : r.Headers("Set-Cookie")) {
    if (!line.starts_with("return-to=")) continue;
    std::string value = line.substr(10, line.find(';') - 10);
    return lib::http::FirstValue(lib::http::ParseQuery("t=" + value), "t");
  }
  return "(none)";
}

// A refused request changes nothing and sets no session cookie: the page it
// asked for is kept in a cookie of its own for the login.
TEST(Guard, RefusedRequestsRememberTheirTargetAndChangeNothing) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string before = c.ConfigText();
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    auto r = c.Do(Call{method, "/peer/abc?x=1", "", "action=delete", {}, {}});
    EXPECT_EQ(r.status, 303) << method;
    EXPECT_EQ(r.Header("Location"), "/login") << method;
    EXPECT_EQ(r.SessionCookie(), "") << method;
    std::vector<std::string> lines = r.Headers("Set-Cookie");
    ASSERT_EQ(lines.size(), 1u) << method;
    EXPECT_EQ(lines[0], "return-to=%2Fpeer%2Fabc%3Fx%3D1; Path=/; Max-Age=600; HttpOnly; SameSite=Strict");
    EXPECT_EQ(ReturnTarget(r), "/peer/abc?x=1");
  }
  // An absolute-form target is remembered as its path on this site only.
  EXPECT_EQ(ReturnTarget(c.Get("http://evil.example/wgstatus?z=3")), "/wgstatus?z=3");
  // A target too long for a cookie is not remembered.
  EXPECT_EQ(ReturnTarget(c.Get("/wglog?q=" + std::string(3000, 'a'))), "(none)");
  EXPECT_EQ(c.ConfigText(), before);
}

// A link from another site comes without the SameSite=Strict session cookie:
// the refusal must not overwrite it, so the login survives. A cookie that
// came and opens nothing is deleted.
TEST(Guard, ARequestWithoutTheCookieLeavesTheBrowsersCookieAlone) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  auto crossSite = c.Get("/peer/abc");
  EXPECT_EQ(crossSite.Header("Location"), "/login");
  EXPECT_EQ(crossSite.SessionCookie(), "");
  EXPECT_EQ(c.Get("/network", cookie).status, 200);
  auto stale = c.Get("/network", "not-a-cookie");
  EXPECT_EQ(stale.Header("Location"), "/login");
  bool deleted = false;
  for (const std::string& line : stale.Headers("Set-Cookie")) {
    deleted |= line.starts_with("user-session=;") && line.find("Max-Age=0") != std::string::npos;
  }
  EXPECT_TRUE(deleted) << stale.SetCookieLine();
}

TEST(Guard, RefreshesALoggedInCookieAndRefusesAnAlteredOne) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  auto r = c.Get("/network", cookie);
  EXPECT_EQ(r.status, 200);  // the guard let it through to the page
  EXPECT_NE(r.SetCookieLine().find("; Max-Age=600; HttpOnly; SameSite=Strict"), std::string::npos)
      << r.SetCookieLine();
  EXPECT_EQ(gate::AuthFrom(Values(c, r.SessionCookie()).if_contains("Auth")),
            (gate::Auth{"admin", true, true}));

  std::string altered = cookie;
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'a' ? 'b' : 'a';
  auto refused = c.Get("/network", altered);
  EXPECT_EQ(refused.status, 303);
  EXPECT_EQ(refused.Header("Location"), "/login");
  EXPECT_NE(c.Log().find("session: the value is not valid"), std::string::npos) << c.Log();
  // A cookie of another installation counts as none as well.
  std::string foreign = *gate::EncodeSessionValue(std::string(32, 'x'), c.ConfigRecord().Password,
                                                   {{"Auth", gate::AuthValue({"admin", true, true})}},
                                                   std::time(nullptr), 600);
  EXPECT_EQ(c.Get("/network", foreign).status, 303);
}

// Cookies signed with the console's own key that still open nothing: past the
// lifetime they were issued with, stamped in the future, or for a user who is
// not the configured administrator.
TEST(Guard, HoldsCookiesToTheirLifetimeAndTheAdministrator) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  ASSERT_FALSE(c.LoginCookie("admin", "pw").empty());
  auto forged = [&](const std::string& user, int64_t stampedAgo, int lifetime) {
    return *gate::EncodeSessionValue(c.Key(), c.ConfigRecord().Password,
                                      {{"Auth", gate::AuthValue({user, true, true})}},
                                      std::time(nullptr) - stampedAgo, lifetime);
  };
  struct Case {
    const char* what;
    std::string cookie;
    int status;
  } cases[] = {
      {"fresh", forged("admin", 5, 600), 200},
      {"past its 600 s", forged("admin", 700, 600), 303},
      {"past its 1800 s", forged("admin", 1900, 1800), 303},
      {"stamped in the future", forged("admin", -120, 600), 303},
      {"another user", forged("mallory", 5, 600), 303},
      {"empty user", forged("", 5, 600), 303},
  };
  for (const Case& k : cases) {
    auto r = c.Get("/network", k.cookie);
    EXPECT_EQ(r.status, k.status) << k.what;
    if (k.status == 303) {
      EXPECT_EQ(r.Header("Location"), "/login") << k.what;
    }
  }
}

// Logout ends the session on the server: the cookie from before, replayed,
// opens nothing, also after a restart; a new login works.
TEST(Logout, AKeptCookieOpensNothingAfterLogoutAndRestart) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string kept = c.LoginCookie("admin", "pw");
  ASSERT_EQ(c.Get("/network", kept).status, 200);
  std::string keyBefore = c.Key();
  auto out = c.Get("/logout", kept);
  EXPECT_EQ(out.Header("Location"), "/");
  EXPECT_NE(c.Key(), keyBefore);
  EXPECT_EQ(c.Get("/network", kept).Header("Location"), "/login");
  c.Restart();
  ASSERT_TRUE(c.Running()) << c.Log();
  EXPECT_EQ(c.Get("/network", kept).Header("Location"), "/login");
  EXPECT_EQ(c.Get("/network", c.LoginCookie("admin", "pw")).status, 200);
  // A logout without a valid login changes no key: nobody can log the administrator out.
  std::string key = c.Key();
  c.Get("/logout");
  c.Get("/logout", kept);
  EXPECT_EQ(c.Key(), key);
}

// A logout whose new key cannot be saved (a read-only or full disk) says so
// and changes nothing: the cookie still opens the console, also after a
// restart, so what the browser was told holds. Once the key can be saved,
// logout ends the cookie for good.
TEST(Logout, ANewKeyThatCannotBeSavedLeavesTheLoginAsItWas) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string kept = c.LoginCookie("admin", "pw");
  ASSERT_EQ(c.Get("/network", kept).status, 200);
  const std::string key = c.Key();
  ASSERT_TRUE(c.SetFolderReadOnly(true));
  auto refused = c.Get("/logout", kept);
  ASSERT_TRUE(c.SetFolderReadOnly(false));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            "Logout failed: cannot save a new session key: open ./tarnvel-session.key: read-only file system\n");
  EXPECT_EQ(refused.Header("Cache-Control"), "no-store");
  EXPECT_EQ(refused.SetCookieLine(), "");
  EXPECT_EQ(c.Key(), key);
  EXPECT_EQ(c.Get("/network", kept).status, 200);
  EXPECT_NE(c.Log().find(" logout: failed for user \"admin\" from 127.0.0.1\n"), std::string::npos) << c.Log();
  EXPECT_EQ(c.Log().find("logout: done"), std::string::npos) << c.Log();
  c.Restart();
  ASSERT_TRUE(c.Running()) << c.Log();
  EXPECT_EQ(c.Get("/network", kept).status, 200);

  EXPECT_EQ(c.Get("/logout", kept).Header("Location"), "/");
  EXPECT_NE(c.Key(), key);
  c.Restart();
  ASSERT_TRUE(c.Running()) << c.Log();
  EXPECT_EQ(c.Get("/network", kept).Header("Location"), "/login");
}

// Views of the login page, logged out and logged in, taken in turns: each
// shows its own state's link, never the other's, and a browser that takes
// gzip gets the same page packed.
TEST(Login, ThePageShowsTheStateOfEachView) {
  Console c(testhttp::SetUpConfig("admin", "Secret"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string in = c.Post("/login", "username=admin&password=Secret").SessionCookie();
  ASSERT_FALSE(in.empty());
  const std::string loginLink = "href=\"/login\">Login</a>", logoutLink = "href=\"/logout\">Logout</a>";
  for (int round = 0; round < 2; ++round) {
    auto out = c.Get("/login");
    EXPECT_EQ(out.status, 200);
    EXPECT_NE(out.body.find(loginLink), std::string::npos) << round;
    EXPECT_EQ(out.body.find(logoutLink), std::string::npos) << round;
    auto mine = c.Get("/login", in);
    EXPECT_EQ(mine.status, 200);
    EXPECT_NE(mine.body.find(logoutLink), std::string::npos) << round;
    EXPECT_EQ(mine.body.find(loginLink), std::string::npos) << round;
    EXPECT_EQ(c.Get("/login").body, out.body) << round;
  }
  auto packed = c.Do(Call{"GET", "/login", "", "", {{"Accept-Encoding", "gzip"}}, {}});
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST(Login, SendsBackToTheFirstRequestOnlyOnce) {
  Console c(testhttp::SetUpConfig("admin", "Secret"));
  ASSERT_TRUE(c.Running()) << c.Log();
  auto refused = c.Get("/peer/abc?x=1");
  std::string kept = "return-to=" + lib::text::QueryEscape(ReturnTarget(refused));
  auto ok = c.Do(Call{"POST", "/login", "", "username=ADMIN&password=Secret&action=save", {{"Cookie", kept}}, {}});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/peer/abc?x=1");
  EXPECT_NE(ok.SetCookieLine().find("; Max-Age=1800; HttpOnly"), std::string::npos) << ok.SetCookieLine();
  EXPECT_EQ(gate::AuthFrom(Values(c, ok.SessionCookie()).if_contains("Auth")), (gate::Auth{"admin", true, true}));
  EXPECT_EQ(ReturnTarget(ok), "");  // deleted: the next login lands on "/"
  // Only a path on this site is followed.
  auto away = c.Do(Call{"POST", "/login", "", "username=admin&password=Secret", {{"Cookie", "return-to=%2F%2Fevil.example%2F"}}, {}});
  EXPECT_EQ(away.Header("Location"), "/");

  auto again = c.Post("/login", "username=admin&password=Secret", ok.SessionCookie());
  EXPECT_EQ(again.Header("Location"), "/");
  EXPECT_EQ(c.Get("/").Header("Location"), "/network");
}

TEST(Login, WrongNameOrPasswordGoBackToLogin) {
  Console c(testhttp::SetUpConfig("admin", "Secret"));
  ASSERT_TRUE(c.Running()) << c.Log();
  int source = 10;  // each from its own address, below the throttle
  for (const char* form : {"username=admin&password=secret", "username=admin2&password=Secret",
                           "username=+admin&password=Secret", "username=admin&password=Secret+",
                           "username=admin", "password=Secret", "username=admin&password=Secret%00x"}) {
    auto r = c.Do(Call{"POST", "/login", "", form, {}, "127.0.0." + std::to_string(++source)});
    EXPECT_EQ(r.status, 303) << form;
    EXPECT_EQ(r.Header("Location"), "/login") << form;
    EXPECT_EQ(r.SetCookieLine(), "") << form;
  }
  // Only the posted form counts: a password in the address is never read.
  EXPECT_EQ(c.Post("/login?password=Secret", "username=admin").Header("Location"), "/login");
  EXPECT_EQ(c.Post("/login?username=admin&password=Secret", "").Header("Location"), "/login");
  EXPECT_EQ(c.Post("/login?password=x", "username=admin&password=Secret").Header("Location"), "/");
}

// After a few failures from one address its further attempts must wait (429
// with Retry-After, even with the right password); other addresses log in.
// Every attempt leaves one audit line that a fail2ban filter can match.
TEST(Login, FailuresAreThrottledPerAddressAndAudited) {
  Console c(testhttp::SetUpConfig("admin", "Secret"));
  ASSERT_TRUE(c.Running()) << c.Log();
  auto from = [&](const std::string& ip, const std::string& form) {
    return c.Do(Call{"POST", "/login", "", form, {}, ip});
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(from("127.0.0.2", "username=bob%0Afake&password=x").Header("Location"), "/login") << i;
  }
  EXPECT_EQ(from("127.0.0.2", "username=admin%E2%80%AEnimda&password=x").Header("Location"), "/login");
  auto waiting = from("127.0.0.2", "username=admin&password=Secret");
  EXPECT_EQ(waiting.status, 429);
  EXPECT_EQ(waiting.Header("Retry-After"), "1");
  EXPECT_EQ(waiting.SetCookieLine(), "");
  auto other = from("127.0.0.3", "username=admin&password=Secret");
  EXPECT_EQ(other.Header("Location"), "/");
  c.Get("/logout", other.SessionCookie());
  std::string log = c.Log();
  EXPECT_NE(log.find(" login: failed for user \"bob\\nfake\" from 127.0.0.2\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" login: failed for user \"admin\\u202enimda\" from 127.0.0.2\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" login: throttled for user \"admin\" from 127.0.0.2\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" login: accepted for user \"admin\" from 127.0.0.3\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" logout: done for user \"admin\" from 127.0.0.1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Secret"), std::string::npos) << log;  // never a password
}

// Parallel guesses from one address cannot slip through one check of the
// wait: at most the five free failures are checked, the others are refused.
TEST(Login, ParallelGuessesFromOneAddressAreCheckedAtMostFiveTimes) {
  Console c(testhttp::SetUpConfig("admin", "Secret"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::vector<int> statuses(30);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = c.Do(Call{"POST", "/login", "", "username=admin&password=guess", {}, "127.0.0.9"}).status;
    });
  }
  for (std::thread& t : threads) t.join();
  std::string log = c.Log();
  size_t checked = 0;
  for (size_t at = 0; (at = log.find("login: failed for user", at)) != std::string::npos; ++at) ++checked;
  EXPECT_GE(checked, 1u) << log;
  EXPECT_LE(checked, 5u) << log;
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 303), static_cast<long>(checked));
  // The rest refused: by the throttle (429), or, past one address's share of
  // connections, by the server (503).
  long refused = std::count_if(statuses.begin(), statuses.end(), [](int s) { return s == 429 || s == 503; });
  EXPECT_EQ(refused, static_cast<long>(30 - checked));
}

TEST(Login, OtherMethodsGetAnEmptyAnswer) {
  Console c(testhttp::SetUpConfig("admin", "Secret"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string before = c.ConfigText();
  auto put = c.Do(Call{"PUT", "/login", "", "username=admin&password=Secret", {}, {}});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(put.SetCookieLine(), "");
  EXPECT_EQ(c.ConfigText(), before);
}

TEST(Logout, DeletesTheCookieForAnyMethod) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  for (const char* method : {"GET", "POST", "PUT"}) {
    auto r = c.Do(Call{method, "/logout", c.LoginCookie("admin", "pw"), "", {}, {}});
    EXPECT_EQ(r.status, 303) << method;
    EXPECT_EQ(r.Header("Location"), "/") << method;
    EXPECT_EQ(r.SetCookieLine(),
              "user-session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; "
              "SameSite=Strict");
  }
}

TEST(Pages, LoginAndSetupShowTheirFormsInTheLayout) {
  Console fresh(R"({"NetworkCIDR":"192.168.99.0/24"})");
  ASSERT_TRUE(fresh.Running()) << fresh.Log();
  auto setup = fresh.Get("/initialize");
  EXPECT_EQ(setup.status, 200);
  EXPECT_EQ(setup.Header("Content-Type"), "text/html; charset=utf-8");
  for (const char* part : {"<title>Setup</title>", "<h1>Initial Setup</h1>",
                           "name=\"networkcidr\" value=\"192.168.99.0/24\"", ">Initialize</button>",
                           "tarnvel v0.1.3", "b240213.1011"}) {
    EXPECT_NE(setup.body.find(part), std::string::npos) << part;
  }

  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  auto out = c.Get("/login");
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.body.find("<title>Login</title>"), std::string::npos);
  EXPECT_NE(out.body.find("href=\"/login\">Login</a>"), std::string::npos);
  std::string cookie = c.LoginCookie("admin", "pw");
  auto in = c.Get("/login", cookie);
  EXPECT_EQ(in.status, 200);
  EXPECT_NE(in.body.find("href=\"/logout\">Logout</a>"), std::string::npos);
  EXPECT_NE(in.body.find("name=\"password\""), std::string::npos);  // the form all the same
  EXPECT_EQ(in.SetCookieLine(), "");  // only the guard refreshes the cookie
  // Logged in, the setup page sends to the console.
  EXPECT_EQ(c.Get("/initialize", cookie).Header("Location"), "/");
}

TEST(Setup, CreatesTheAccountAndTheServerOnce) {
  Console c(R"({"NetworkCIDR":"192.168.99.0/24"})");
  ASSERT_TRUE(c.Running()) << c.Log();
  EXPECT_EQ(c.Get("/").Header("Location"), "/initialize");
  std::string oldKey = c.ConfigRecord().WgSelf.PublicKey;
  auto r = c.Post("/initialize",
                  "username=Admin&password=Pass+Word&networkcidr=+10.6.0.0%2F24%09&fqdn=+vpn.example.org&action=save");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/login");
  config::Config cfg = c.ConfigRecord();
  EXPECT_EQ(cfg.Username, "admin");
  EXPECT_TRUE(cfg.Password.starts_with("$2a$10$"));
  EXPECT_EQ(cfg.NetworkCIDR, "10.6.0.0/24");
  EXPECT_EQ(cfg.WgSelf.Name, "WG Server");
  EXPECT_EQ(cfg.WgSelf.Address, "10.6.0.1");
  EXPECT_EQ(cfg.WgSelf.AllowedIPs, "10.6.0.0/24");
  EXPECT_EQ(cfg.WgSelf.FQDN, "vpn.example.org");
  EXPECT_EQ(cfg.WgSelf.ListenPort, "51820");
  EXPECT_EQ(cfg.WgSelf.PublicKey.size(), 44u);
  EXPECT_NE(cfg.WgSelf.PublicKey, oldKey);
  EXPECT_EQ(cfg.WgSelf.ID.size(), 20u);

  // Set up: setup is closed, the file stays byte for byte the same.
  std::string after = c.ConfigText();
  for (const char* method : {"GET", "POST", "PUT"}) {
    auto again = c.Do(Call{method, "/initialize", "", "username=evil&password=x&networkcidr=10.0.0.0/8", {}, {}});
    EXPECT_EQ(again.status, 303) << method;
    EXPECT_EQ(again.Header("Location"), "/") << method;
  }
  EXPECT_EQ(c.ConfigText(), after);
  // The account works, with the name in any case and the password as typed.
  EXPECT_EQ(c.Post("/login", "username=ADMIN&password=Pass+Word").Header("Location"), "/");
  EXPECT_EQ(c.Post("/login", "username=admin&password=pass+word").Header("Location"), "/login");
}

// The setup codes the console has logged so far, oldest first.
std::vector<std::string> SetupCodes(const Console& c) {
  std::vector<std::string> codes;
  std::string log = c.Log();
  for (size_t at = 0; (at = log.find("Setup code: ", at)) != std::string::npos; at += 12) {
    codes.push_back(log.substr(at + 12, 9));
  }
  return codes;
}

// A setup from another machine needs the code from the log: without it, or
// with a wrong one, nothing is saved. Wrong tries are throttled per source
// and never change the code, so a host that keeps guessing holds up only
// itself, and the code in the log still sets up from another; a restart
// makes a new one.
TEST(Setup, FromTheNetworkOnlyWithTheCodeFromTheLog) {
  Console c(R"({"NetworkCIDR":"192.168.99.0/24"})");
  ASSERT_TRUE(c.Running()) << c.Log();
  ASSERT_TRUE(testhttp::TestNetworkIp({"address", "replace", "10.0.0.6/24", "dev", "eth0"}));
  const std::string before = c.ConfigText();
  const std::string form = "username=admin&password=pw&networkcidr=10.6.0.0%2F24";
  auto setup = [&](const std::string& code, const std::string& from) {
    return c.Do(Call{"POST", "/initialize", "", form + "&setupcode=" + code, {}, from});
  };
  std::vector<std::string> codes = SetupCodes(c);
  ASSERT_EQ(codes.size(), 1u) << c.Log();
  EXPECT_NE(c.Do(Call{"GET", "/initialize", "", "", {}, "10.0.0.5"}).body.find("name=\"setupcode\""), std::string::npos);
  EXPECT_EQ(c.Get("/initialize").body.find("name=\"setupcode\""), std::string::npos);  // from this machine
  for (const std::string& wrong : {std::string(), std::string("ABCD-EFGH"), codes[0] + "X"}) {
    auto r = setup(wrong, "10.0.0.5");
    EXPECT_EQ(r.status, 403) << wrong;
    EXPECT_NE(r.body.find("The setup code is not right."), std::string::npos) << wrong;
  }
  EXPECT_NE(c.Log().find("setup: wrong setup code from 10.0.0.5"), std::string::npos) << c.Log();
  // Three wrong tries are free; the next from that host must wait, whatever it types.
  for (const std::string& typed : {std::string("WRONGONE"), codes[0]}) {
    auto r = setup(typed, "10.0.0.5");
    EXPECT_EQ(r.status, 429) << typed;
    EXPECT_EQ(r.Header("Retry-After"), "1");
    EXPECT_NE(r.body.find("Too many wrong setup codes from your address; try again in 1 seconds."),
              std::string::npos) << r.body;
  }
  EXPECT_EQ(c.ConfigText(), before);
  EXPECT_EQ(SetupCodes(c), codes);  // the code stays what the log says

  const std::string beforeRestart = codes.back();
  c.Restart();
  ASSERT_TRUE(c.Running()) << c.Log();
  codes = SetupCodes(c);
  ASSERT_GE(codes.size(), 1u) << c.Log();
  std::string current = codes.back();
  EXPECT_NE(current, beforeRestart);
  for (int i = 0; i < 4; ++i) setup("WRONGONE", "10.0.0.5");  // a host that keeps guessing...
  EXPECT_EQ(setup(current, "10.0.0.5").status, 429);
  EXPECT_EQ(SetupCodes(c).back(), current);
  std::string typed = lib::text::LowerASCII(current.substr(0, 4)) + "+" + current.substr(5);
  auto r = setup(typed, "10.0.0.6");  // ...does not stop the owner elsewhere; any case, blank for the dash
  EXPECT_EQ(r.Header("Location"), "/login") << r.body;
  EXPECT_EQ(c.ConfigRecord().Username, "admin");
  EXPECT_TRUE(testhttp::TestNetworkIp({"address", "delete", "10.0.0.6/24", "dev", "eth0"}));
}

// Fields that cannot make an account or a client network: the page again
// with the reason and the typed values; nothing is saved.
TEST(Setup, UnusableFieldsSaveNothing) {
  Console c(R"({"NetworkCIDR":"192.168.99.0/24"})");
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string before = c.ConfigText();
  const std::string ok = "networkcidr=10.6.0.0%2F24";
  const std::pair<std::string, std::string> cases[] = {
      {"username=Admin&password=pw&networkcidr=", "is not a network"},
      {"username=Admin&password=pw&networkcidr=none", "is not a network"},
      {"username=Admin&password=pw&networkcidr=10.6.0.0", "is not a network"},
      {"username=Admin&password=pw&networkcidr=10.6.0.0%2F33", "is not a network"},
      {"username=Admin&password=pw&networkcidr=300.1.1.1%2F24", "is not a network"},
      {"username=Admin&password=pw&networkcidr=10.6.0.0%2F31", "has no address for clients"},
      {"username=Admin&password=pw&networkcidr=10.6.0.7%2F32", "has no address for clients"},
      {"username=Admin&password=pw&networkcidr=0.0.0.0%2F0", "cannot cover every address"},
      {"username=Admin&password=pw&networkcidr=10.0.0.0%2F0", "cannot cover every address"},
      {"username=Admin&password=pw&networkcidr=%3A%3A%2F0", "cannot cover every address"},
      {"username=&password=pw&" + ok, "Please choose a username."},
      {"password=pw&" + ok, "Please choose a username."},
      {"username=Admin&password=&" + ok, "Please choose a password."},
      {"username=Admin&password=" + std::string(73, 'p') + "&" + ok, "longer than 72 bytes"},
      {"username=Admin&password=a%00b&" + ok, "cannot hold a NUL character"},
      {"username=Admin&password=pw&fqdn=vpn+example.org&" + ok, "Enter a host name"},
      {"username=Admin&password=pw&fqdn=http%3A%2F%2Fvpn.example.org&" + ok, "Enter a host name"},
      // The test network's eth0 is on 10.0.0.0/24.
      {"username=Admin&password=pw&networkcidr=10.0.0.0%2F8",
       "10.0.0.0/8 overlaps the board&#39;s own network 10.0.0.0/24 (eth0): clients would take addresses the board "
       "already uses."},
      {"username=Admin&password=pw&networkcidr=10.0.0.128%2F25", "overlaps the board&#39;s own network 10.0.0.0/24"},
  };
  for (const auto& [form, why] : cases) {
    auto r = c.Post("/initialize", form);
    EXPECT_EQ(r.status, 400) << form;
    EXPECT_NE(r.body.find("<h1>Initial Setup</h1>"), std::string::npos) << form;
    EXPECT_NE(r.body.find(why), std::string::npos) << form << "\n" << r.body;
    if (form.starts_with("username=Admin")) {
      EXPECT_NE(r.body.find("name=\"username\" value=\"admin\""), std::string::npos) << form;
    }
    EXPECT_EQ(c.ConfigText(), before) << form;
  }
  // 72 bytes exactly is a password.
  auto r = c.Post("/initialize", "username=Admin&password=" + std::string(72, 'p') + "&" + ok);
  EXPECT_EQ(r.Header("Location"), "/login");
  EXPECT_EQ(c.Post("/login", "username=admin&password=" + std::string(72, 'p')).Header("Location"), "/");
}

// The setup page offers a fresh unique local IPv6 network beside the IPv4
// one; posted, the server takes the first address of each, paired. An
// unusable IPv6 network saves nothing; an empty one is IPv4 only.
TEST(Setup, OffersAnIPv6NetworkBesideTheIPv4One) {
  Console c(R"({"NetworkCIDR":"192.168.99.0/24"})");
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string page = c.Get("/initialize").body, again = c.Get("/initialize").body;
  std::smatch offered, second;
  const std::regex field("name=\"networkcidr6\" value=\"(fd[0-9a-f]{2}(:[0-9a-f]{1,4}){0,2}::/64)\"");
  ASSERT_TRUE(std::regex_search(page, offered, field)) << page;
  ASSERT_TRUE(std::regex_search(again, second, field));
  EXPECT_NE(offered[1].str(), second[1].str()) << "the same global ID twice";
  std::string before = c.ConfigText();
  const std::string base = "username=Admin&password=pw&networkcidr=10.6.0.0%2F16&networkcidr6=";
  const std::pair<std::string, std::string> refused[] = {
      {"10.7.0.0%2F24", "is not an IPv6 network"},
      {"fd12%3A%3A", "is not an IPv6 network"},
      {"%3A%3A%2F0", "cannot cover every address"},
      {"fd12%3A%3A%2F120", "smaller than the IPv4 one"},
      {"%3A%3A%2F1", "::/1 overlaps the board&#39;s own network ::1/128 (lo)"},
  };
  for (const auto& [network6, why] : refused) {
    auto r = c.Post("/initialize", base + network6);
    EXPECT_EQ(r.status, 400) << network6;
    EXPECT_NE(r.body.find(why), std::string::npos) << network6 << "\n" << r.body;
    EXPECT_EQ(c.ConfigText(), before) << network6;
  }
  ASSERT_EQ(c.Post("/initialize", base + "+fd12%3A3456%3A789a%3A%3A%2F64").Header("Location"), "/login");
  config::Config cfg = c.ConfigRecord();
  EXPECT_EQ(cfg.NetworkCIDR6, "fd12:3456:789a::/64");
  EXPECT_EQ(cfg.WgSelf.Address, "10.6.0.1, fd12:3456:789a::1");
  EXPECT_EQ(cfg.WgSelf.AllowedIPs, "10.6.0.0/16, fd12:3456:789a::/64");

  Console v4(R"({"NetworkCIDR":"192.168.99.0/24"})");
  ASSERT_TRUE(v4.Running()) << v4.Log();
  ASSERT_EQ(v4.Post("/initialize", base + "").Header("Location"), "/login");
  EXPECT_EQ(v4.ConfigRecord().WgSelf.Address, "10.6.0.1");
  EXPECT_EQ(v4.ConfigText().find("NetworkCIDR6"), std::string::npos);
}

// Autostart waits for the account: a new console runs no tunnel, and setup
// starts it from the record it made.
TEST(Setup, AutostartWaitsForTheAccountThenStartsTheSetUpRecord) {
  Console c(R"({"NetworkCIDR":"192.168.99.0/24","WgInterface":"wg0","AutoStart":true})");
  ASSERT_TRUE(c.Running()) << c.Log();
  testhttp::FakeHost(c);
  EXPECT_NE(c.Log().find("WireGuard not started: the console is not set up yet"), std::string::npos) << c.Log();
  EXPECT_EQ(testhttp::Calls(c), std::vector<std::string>{});
  auto r = c.Post("/initialize", "username=admin&password=pw&networkcidr=10.6.0.0%2F24&fqdn=203.0.113.9");
  ASSERT_EQ(r.Header("Location"), "/login");
  EXPECT_EQ(testhttp::CountCalls(c, "ip link add dev wg0 type wireguard"), 1u);
  EXPECT_EQ(testhttp::CountCalls(c, "ip address add dev wg0 10.6.0.1"), 1u);
  EXPECT_EQ(testhttp::CountCalls(c, "wg set wg0 private-key /dev/stdin listen-port 51820"), 1u);
  std::string cookie = c.LoginCookie("admin", "pw");
  EXPECT_EQ(testhttp::ElementText(c.Get("/network", cookie).body, "tunnel-state"), "Running");
}

// The first setup to reach the file wins; the others are told the console
// is set up, and the one account works.
TEST(Setup, OfManyAtOnceExactlyOneWins) {
  Console c(R"({"NetworkCIDR":"192.168.99.0/24"})");
  ASSERT_TRUE(c.Running()) << c.Log();
  constexpr int kPosts = 50;
  std::vector<std::string> answers(kPosts);  // status and where it sends
  std::vector<std::thread> threads;
  for (int i = 0; i < kPosts; ++i) {
    threads.emplace_back([&, i] {
      std::string form = "username=user" + std::to_string(i) + "&password=pw" + std::to_string(i) +
                         "&networkcidr=10.6.0.0%2F24";
      // From many addresses, as many browsers would be.
      auto r = c.Do(Call{"POST", "/initialize", "", form, {}, "127.0.1." + std::to_string(i + 1)});
      answers[i] = std::to_string(r.status) + " " + r.Header("Location");
      if (r.status == 409) {
        EXPECT_NE(r.body.find("already set up"), std::string::npos) << r.body;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string user = c.ConfigRecord().Username;
  ASSERT_TRUE(user.starts_with("user")) << user;
  int winner = std::stoi(user.substr(4));
  // The others are refused: set up while they waited (409), or already set up
  // when they arrived, which sends them to the console like any setup page.
  for (int i = 0; i < kPosts; ++i) {
    if (i == winner) {
      EXPECT_EQ(answers[i], "303 /login");
    } else {
      EXPECT_TRUE(answers[i] == "409 " || answers[i] == "303 /") << i << ": " << answers[i];
    }
  }
  std::string pw = "pw" + std::to_string(winner);
  EXPECT_EQ(c.Post("/login", "username=" + user + "&password=" + pw).Header("Location"), "/");
}

}  // namespace
