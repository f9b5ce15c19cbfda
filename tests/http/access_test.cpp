// The guard, first-run setup, login and logout against the real binary.
#include <gtest/gtest.h>

#include "tests/http/console.h"
#include "utils/session.h"

namespace {

using testhttp::Call;
using testhttp::Console;

// The session values inside a cookie the console issued.
boost::json::object Values(const Console& c, const std::string& cookie) {
  auto v = utils::DecodeSessionValue(c.Key(), cookie, std::time(nullptr));
  EXPECT_TRUE(v) << (v ? "" : v.error());
  return v ? *v : boost::json::object{};
}

TEST(Guard, RefusedRequestsRememberTheirTargetAndChangeNothing) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string before = c.ConfigText();
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    auto r = c.Do(Call{method, "/peer/abc?x=1", "", "action=delete", {}});
    EXPECT_EQ(r.status, 303) << method;
    EXPECT_EQ(r.Header("Location"), "/login") << method;
    std::string line = r.SetCookieLine();
    EXPECT_NE(line.find("; Path=/; Expires="), std::string::npos) << line;
    EXPECT_NE(line.find("; Max-Age=600; HttpOnly"), std::string::npos) << line;
    EXPECT_EQ(line.find("Secure"), std::string::npos) << line;
    EXPECT_EQ(line.find("SameSite"), std::string::npos) << line;
    auto values = Values(c, r.SessionCookie());
    EXPECT_EQ(values["ReturnURI"], "/peer/abc?x=1");
    EXPECT_EQ(utils::AuthFrom(values.if_contains("Auth")), utils::Auth{});
  }
  // The last refused request is the one remembered.
  std::string first = c.Get("/server").SessionCookie();
  std::string second = c.Get("/wglog?y=2", first).SessionCookie();
  EXPECT_EQ(Values(c, second)["ReturnURI"], "/wglog?y=2");
  EXPECT_EQ(c.ConfigText(), before);
}

TEST(Guard, RefreshesALoggedInCookieAndRefusesAnAlteredOne) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  auto r = c.Get("/network", cookie);
  EXPECT_EQ(r.status, 501);  // the page itself comes later; the guard let it through
  EXPECT_NE(r.SetCookieLine().find("; Max-Age=600; HttpOnly"), std::string::npos) << r.SetCookieLine();
  EXPECT_EQ(utils::AuthFrom(Values(c, r.SessionCookie()).if_contains("Auth")),
            (utils::Auth{"admin", true, true}));

  std::string altered = cookie;
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'a' ? 'b' : 'a';
  auto refused = c.Get("/network", altered);
  EXPECT_EQ(refused.status, 303);
  EXPECT_EQ(refused.Header("Location"), "/login");
  EXPECT_NE(c.Log().find("session: the value is not valid"), std::string::npos) << c.Log();
  // A cookie of another installation counts as none as well.
  std::string foreign = *utils::EncodeSessionValue(
      std::string(32, 'x'), {{"Auth", utils::AuthValue({"admin", true, true})}}, std::time(nullptr));
  EXPECT_EQ(c.Get("/network", foreign).status, 303);
}

TEST(Login, SendsBackToTheFirstRequestOnlyOnce) {
  Console c(testhttp::SetUpConfig("admin", "Secret"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string anon = c.Get("/peer/abc?x=1").SessionCookie();
  auto ok = c.Post("/login", "username=ADMIN&password=Secret&action=save", anon);
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/peer/abc?x=1");
  EXPECT_NE(ok.SetCookieLine().find("; Max-Age=1800; HttpOnly"), std::string::npos) << ok.SetCookieLine();
  auto values = Values(c, ok.SessionCookie());
  EXPECT_EQ(values["ReturnURI"], "");
  EXPECT_EQ(utils::AuthFrom(values.if_contains("Auth")), (utils::Auth{"admin", true, true}));

  auto again = c.Post("/login", "username=admin&password=Secret", ok.SessionCookie());
  EXPECT_EQ(again.Header("Location"), "/");
  EXPECT_EQ(c.Get("/").Header("Location"), "/network");
}

TEST(Login, WrongNameOrPasswordGoBackToLogin) {
  Console c(testhttp::SetUpConfig("admin", "Secret"));
  ASSERT_TRUE(c.Running()) << c.Log();
  for (const char* form : {"username=admin&password=secret", "username=admin2&password=Secret",
                           "username=+admin&password=Secret", "username=admin&password=Secret+",
                           "username=admin", "password=Secret", "username=admin&password=Secret%00x"}) {
    auto r = c.Post("/login", form);
    EXPECT_EQ(r.status, 303) << form;
    EXPECT_EQ(r.Header("Location"), "/login") << form;
    EXPECT_EQ(r.SetCookieLine(), "") << form;
  }
  // A query value counts too, but the body's comes first.
  EXPECT_EQ(c.Post("/login?password=Secret", "username=admin").Header("Location"), "/");
  EXPECT_EQ(c.Post("/login?password=Secret", "username=admin&password=x").Header("Location"), "/login");
}

TEST(Login, OtherMethodsGetAnEmptyAnswer) {
  Console c(testhttp::SetUpConfig("admin", "Secret"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string before = c.ConfigText();
  auto put = c.Do(Call{"PUT", "/login", "", "username=admin&password=Secret", {}});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(put.SetCookieLine(), "");
  EXPECT_EQ(c.ConfigText(), before);
}

TEST(Logout, DeletesTheCookieForAnyMethod) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  for (const char* method : {"GET", "POST", "PUT"}) {
    auto r = c.Do(Call{method, "/logout", c.LoginCookie("admin", "pw"), "", {}});
    EXPECT_EQ(r.status, 303) << method;
    EXPECT_EQ(r.Header("Location"), "/") << method;
    EXPECT_EQ(r.SetCookieLine(),
              "user-session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly");
  }
}

TEST(Pages, LoginAndSetupShowTheirFormsInTheLayout) {
  Console fresh(R"({"NetworkCIDR":"192.168.99.0/24"})");
  ASSERT_TRUE(fresh.Running()) << fresh.Log();
  auto setup = fresh.Get("/initialize");
  EXPECT_EQ(setup.status, 200);
  EXPECT_EQ(setup.Header("Content-Type"), "text/html; charset=utf-8");
  for (const char* part : {"<title>Login</title>", "<h1>Initial Setup</h1>",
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
  auto r = c.Post("/initialize", "username=Admin&password=Pass+Word&networkcidr=+10.6.0.0%2F24%09&action=save");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/login");
  config::Config cfg = c.ConfigRecord();
  EXPECT_EQ(cfg.Username, "admin");
  EXPECT_TRUE(cfg.Password.starts_with("$2a$10$"));
  EXPECT_EQ(cfg.NetworkCIDR, "10.6.0.0/24");
  EXPECT_EQ(cfg.WgSelf.Name, "WG Server");
  EXPECT_EQ(cfg.WgSelf.Address, "10.6.0.1");
  EXPECT_EQ(cfg.WgSelf.AllowedIPs, "10.6.0.0/24");
  EXPECT_EQ(cfg.WgSelf.PublicKey.size(), 44u);
  EXPECT_NE(cfg.WgSelf.PublicKey, oldKey);
  EXPECT_EQ(cfg.WgSelf.ID.size(), 20u);

  // Set up: setup is closed, the file stays byte for byte the same.
  std::string after = c.ConfigText();
  for (const char* method : {"GET", "POST", "PUT"}) {
    auto again = c.Do(Call{method, "/initialize", "", "username=evil&password=x&networkcidr=10.0.0.0/8", {}});
    EXPECT_EQ(again.status, 303) << method;
    EXPECT_EQ(again.Header("Location"), "/") << method;
  }
  EXPECT_EQ(c.ConfigText(), after);
  // The account works, with the name in any case and the password as typed.
  EXPECT_EQ(c.Post("/login", "username=ADMIN&password=Pass+Word").Header("Location"), "/");
  EXPECT_EQ(c.Post("/login", "username=admin&password=pass+word").Header("Location"), "/login");
}

TEST(Setup, AnUnusableNetworkSavesNothing) {
  Console c(R"({"NetworkCIDR":"192.168.99.0/24"})");
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string before = c.ConfigText();
  const std::pair<std::string, std::string> cases[] = {
      {"", "is not a network"},
      {"none", "is not a network"},
      {"10.6.0.0", "is not a network"},
      {"10.6.0.0%2F33", "is not a network"},
      {"300.1.1.1%2F24", "is not a network"},
      {"10.6.0.0%2F31", "has no address for clients"},
      {"10.6.0.7%2F32", "has no address for clients"},
  };
  for (const auto& [cidr, why] : cases) {
    auto r = c.Post("/initialize", "username=Admin&password=pw&networkcidr=" + cidr);
    EXPECT_EQ(r.status, 200) << cidr;
    EXPECT_NE(r.body.find("<h1>Initial Setup</h1>"), std::string::npos) << cidr;
    EXPECT_NE(r.body.find(why), std::string::npos) << cidr << "\n" << r.body;
    EXPECT_NE(r.body.find("name=\"username\" value=\"admin\""), std::string::npos) << cidr;
    EXPECT_EQ(c.ConfigText(), before) << cidr;
  }
  EXPECT_EQ(c.Get("/").Header("Location"), "/initialize");
}

}  // namespace
