// The second factor against the real binary, with Debian's oathtool as the
// independent authenticator: enrolment, the code after the password, replay,
// recovery codes, the sessions it ends, backups and restores, turning it off
// on the page and on the command line, the cap on wrong codes, and the clock
// note on the login page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include <filesystem>
#include <fstream>

#include "internal/host/runner.h"
#include "lib/text/base64.h"
#include "lib/text/text.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"

namespace {

using testhttp::Call;
using testhttp::Console;
using testhttp::Response;

// The code oathtool gives secret at the console's wall clock (the system's
// plus shift seconds).
std::string Oath(const std::string& secret, int64_t shift = 0) {
  auto r = host::RunArgvStdOut(
      {"oathtool", "--totp", "-b", secret, "-N", "@" + std::to_string(std::time(nullptr) + shift)});
  EXPECT_TRUE(r.ok()) << r.error;
  return std::string(lib::text::TrimSpace(r.output));
}

std::string Form(const std::string& otp) { return "otp=" + lib::text::QueryEscape(otp) + "&action=save"; }

void ShiftClock(const Console& c, int64_t seconds) {
  ASSERT_EQ(c.Post("/test/clock", "shift=" + std::to_string(seconds)).status, 200);
}

// The items of the recovery code list.
std::vector<std::string> RecoveryCodes(const std::string& page) {
  std::vector<std::string> codes;
  size_t at = page.find("id=\"recovery-codes\"");
  size_t end = page.find("</ul>", at);
  std::regex item("<li>([a-z2-7-]+)</li>");
  std::string list = at == std::string::npos ? "" : page.substr(at, end - at);
  for (std::sregex_iterator m(list.begin(), list.end(), item), none; m != none; ++m) codes.push_back((*m)[1]);
  return codes;
}

// What zbarimg reads from the page's QR image (a data: URL).
std::string QrText(const Console& c, const std::string& page) {
  std::string marker = "src=\"data:image/png;base64,";
  size_t at = page.find(marker);
  if (at == std::string::npos) return "<no QR image>";
  at += marker.size();
  // The attribute as a browser reads it: the template writes '+' as "&#43;".
  std::string src = std::regex_replace(page.substr(at, page.find('"', at) - at), std::regex("&#43;"), "+");
  auto png = lib::text::Base64Decode(src);
  if (!png) return "<not base64>";
  std::filesystem::path file = c.Dir() / "totp-qr.png";
  std::ofstream(file, std::ios::binary) << *png;
  auto r = host::RunArgvStdOut({"zbarimg", "--quiet", "--raw", "-Sbinary", file.string()});
  return r.ok() ? r.output : "<zbarimg: " + r.error + ">";
}

// An enrolled console: its secret, the administrator's cookie after
// enrolment and the recovery codes shown.
struct Enrolled {
  std::string secret;
  std::string cookie;
  std::vector<std::string> recovery;
};

// shift: the console's clock shift in force.
Enrolled Enrol(const Console& c, const std::string& cookie, int64_t shift = 0) {
  Response shown = c.Get("/server/2fa", cookie);
  EXPECT_EQ(shown.status, 200);
  Enrolled e;
  e.secret = testhttp::ElementText(shown.body, "totp-secret");
  EXPECT_EQ(QrText(c, shown.body),
            "otpauth://totp/Tarnvel:admin?secret=" + e.secret + "&issuer=Tarnvel&algorithm=SHA1&digits=6&period=30");
  std::string held = shown.SessionCookie();
  Response done = c.Post("/server/2fa", "action=enable&otp=" + Oath(e.secret, shift), held);
  EXPECT_EQ(done.status, 200) << done.body;
  e.cookie = done.SessionCookie();
  e.recovery = RecoveryCodes(done.body);
  EXPECT_EQ(done.body.find(e.secret), std::string::npos) << "the secret shown again";
  return e;
}

// The password step: the pending cookie it gives.
std::string PasswordStep(const Console& c, const std::string& source = {}) {
  Response r = c.Do(Call{"POST", "/login", "", "username=admin&password=pw&action=save", {}, source});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/login");
  return r.SessionCookie();
}

// The code step from a pending cookie: the logged-in cookie, or "" when refused.
std::string CodeStep(const Console& c, const std::string& pending, const std::string& code,
                     const std::string& source = {}) {
  Response r = c.Do(Call{"POST", "/login", pending, Form(code), {}, source});
  if (r.status != 303 || r.Header("Location") == "/login") return {};
  std::string cookie = r.SessionCookie();
  return c.Get("/network", cookie).status == 200 ? cookie : std::string();
}

TEST(TwoFactor, EnrolThenLoginWithTheCodeOnceAndRecoveryCodesOnce) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  std::string other = c.LoginCookie("admin", "pw");
  // A wrong code stores nothing.
  Response shown = c.Get("/server/2fa", cookie);
  std::string secret = testhttp::ElementText(shown.body, "totp-secret");
  ASSERT_EQ(secret.size(), 32u) << shown.body;
  Response wrong = c.Post("/server/2fa", "action=enable&otp=000000", shown.SessionCookie());
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(c.ConfigRecord().TotpSecret, "");

  Enrolled e = Enrol(c, cookie);
  ASSERT_EQ(c.ConfigRecord().TotpSecret, e.secret);
  ASSERT_EQ(e.recovery.size(), 10u);
  EXPECT_EQ(c.ConfigText().find(e.recovery[0]), std::string::npos) << "recovery codes stored in the clear";
  EXPECT_EQ(c.Get("/network", e.cookie).status, 200) << "the enrolling session ended";
  EXPECT_EQ(c.Get("/network", other).status, 303) << "another session outlived the enrolment";
  for (const char* page : {"/server/2fa", "/server"}) {
    EXPECT_EQ(c.Get(page, e.cookie).body.find(e.secret), std::string::npos) << page;
  }
  ASSERT_EQ(c.Post("/logout", "", e.cookie).status, 303);

  // The password alone opens nothing: the guard refuses its pending state,
  // and the login page asks for the code.
  std::string pending = PasswordStep(c);
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(c.Get("/network", pending).status, 303);
  pending = PasswordStep(c);
  EXPECT_NE(c.Get("/login", pending).body.find("name=\"otp\""), std::string::npos);
  EXPECT_EQ(c.Get("/login").body.find("name=\"otp\""), std::string::npos);
  // A code of the step the enrolment used is refused; a later one logs in, once.
  EXPECT_EQ(CodeStep(c, pending, Oath(e.secret)), "");
  ShiftClock(c, 30);
  std::string code = Oath(e.secret, 30);
  std::string in = CodeStep(c, pending, code);
  ASSERT_FALSE(in.empty()) << c.Log();
  EXPECT_EQ(CodeStep(c, PasswordStep(c), code), "") << "a code replayed";
  EXPECT_NE(c.Log().find("login: replayed code for user \"admin\" from 127.0.0.1"), std::string::npos) << c.Log();
  // A recovery code, typed in capitals, works once.
  std::string typed = e.recovery[0];
  for (char& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(CodeStep(c, PasswordStep(c), typed).empty());
  EXPECT_EQ(CodeStep(c, PasswordStep(c), e.recovery[0]), "");
  EXPECT_EQ(c.ConfigRecord().TotpRecovery.size(), 9 * 64 + 8u);
  EXPECT_NE(c.Log().find("login: accepted with a recovery code (9 left)"), std::string::npos);
  EXPECT_EQ(c.Log().find(e.secret), std::string::npos) << "the secret in the log";
}

// The backup leaves the secret out unless the full one is asked for; a
// restore of one without it keeps the board's second factor and says so.
TEST(TwoFactor, BackupsLeaveTheSecretOutAndRestoresKeepTheBoards) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  Enrolled e = Enrol(c, c.LoginCookie("admin", "pw"));
  Response backup = c.Get("/server/backup", e.cookie);
  ASSERT_EQ(backup.status, 200);
  EXPECT_EQ(backup.body.find(e.secret), std::string::npos);
  EXPECT_EQ(backup.body.find("Totp"), std::string::npos);
  Response full = c.Get("/server/backup?full=1", e.cookie);
  EXPECT_EQ(full.body, c.ConfigText());
  EXPECT_NE(c.Get("/server", e.cookie).body.find("id=\"backup-full\""), std::string::npos);

  Response restored = testhttp::Upload(c, e.cookie, "/server/restore", "backup", backup.body);
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_NE(testhttp::ElementText(restored.body, "restore-note").find("stays as it was"), std::string::npos);
  EXPECT_EQ(c.ConfigRecord().TotpSecret, e.secret);
  EXPECT_EQ(c.Get("/network", e.cookie).status, 200) << "the same account and factor end no session";
  EXPECT_EQ(testhttp::Upload(c, e.cookie, "/server/restore", "backup", full.body).status, 303);
  EXPECT_EQ(c.ConfigText(), full.body);
}

// Turning it off takes the password and a current code, and ends the other
// sessions; the command line turns it off without either.
TEST(TwoFactor, TurningItOffTakesThePasswordAndACode) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  Enrolled e = Enrol(c, c.LoginCookie("admin", "pw"));
  ShiftClock(c, 30);
  std::string other = CodeStep(c, PasswordStep(c), Oath(e.secret, 30));
  ASSERT_FALSE(other.empty());
  ShiftClock(c, 60);
  std::string code = Oath(e.secret, 60);
  struct Case {
    std::string form;
    int status;
  } refused[] = {{"password=wrong&otp=" + code, 400}, {"password=pw&otp=000000", 400},
                 {"password=pw&otp=" + e.recovery[0], 400}, {"password=pw", 400}};
  for (const Case& k : refused) {
    EXPECT_EQ(c.Post("/server/2fa", "action=disable&" + k.form, e.cookie).status, k.status) << k.form;
  }
  EXPECT_EQ(c.ConfigRecord().TotpSecret, e.secret);
  Response off = c.Post("/server/2fa", "action=disable&password=pw&otp=" + code, e.cookie);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(c.ConfigRecord().TotpSecret, "");
  EXPECT_EQ(c.ConfigRecord().TotpRecovery, "");
  EXPECT_EQ(c.Get("/network", off.SessionCookie()).status, 200);
  EXPECT_EQ(c.Get("/network", other).status, 303);
  EXPECT_FALSE(c.LoginCookie("admin", "pw").empty()) << "the password alone logs in again";

  if (getuid() != 0) GTEST_SKIP() << "the command line needs root";
  Enrolled again = Enrol(c, c.LoginCookie("admin", "pw"), 60);
  host::Argv argv = {TARNVEL_TEST_BINARY, "--config", (c.Dir() / "tarnvel.json").string(), "2fa", "off"};
  auto r = host::RunArgvCombined(argv, host::Limit(20000));
  ASSERT_TRUE(r.ok()) << r.error << r.output;
  EXPECT_EQ(r.output, "The two-factor login of admin is off; every session has ended.\n");
  EXPECT_EQ(c.ConfigRecord().TotpSecret, "");
  EXPECT_EQ(c.Get("/network", again.cookie).status, 303);
  r = host::RunArgvCombined(argv, host::Limit(20000));
  EXPECT_EQ(r.output, "The two-factor login is off already.\n");
}

// Someone holding the password tries codes from many addresses: each counts
// against its address and against one cap for the whole console, which then
// refuses even the right code for a while.
TEST(TwoFactor, WrongCodesFromManyAddressesMeetOneCap) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  Enrolled e = Enrol(c, c.LoginCookie("admin", "pw"));
  std::string pending = PasswordStep(c);
  int tries = 0;
  Response r;
  for (; tries < 20; ++tries) {
    std::string source = "127.0.0." + std::to_string(10 + tries);
    r = c.Do(Call{"POST", "/login", pending, Form("000000"), {}, source});
    if (r.status == 429) break;
    EXPECT_EQ(r.Header("Location"), "/login");
  }
  EXPECT_GE(tries, 10) << "capped before ten wrong codes";
  ASSERT_EQ(r.status, 429) << "no cap after " << tries << " wrong codes";
  EXPECT_NE(r.body.find("Too many wrong codes were tried on this console"), std::string::npos) << r.body;
  EXPECT_FALSE(r.Header("Retry-After").empty());
  ShiftClock(c, 30);
  EXPECT_EQ(CodeStep(c, pending, Oath(e.secret, 30), "127.0.0.50"), "");
}

// Passing the password again between wrong codes clears nothing: the
// address waits after its fifth wrong code as after five wrong passwords.
TEST(TwoFactor, ThePasswordBetweenWrongCodesKeepsTheAddressCounted) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  ASSERT_TRUE(c.Running()) << c.Log();
  Enrol(c, c.LoginCookie("admin", "pw"));
  for (int i = 0; i < 5; ++i) {
    std::string pending = PasswordStep(c, "127.0.0.9");
    ASSERT_FALSE(pending.empty()) << "refused after " << i << " wrong codes";
    EXPECT_EQ(CodeStep(c, pending, "000000", "127.0.0.9"), "");
  }
  Response r = c.Do(Call{"POST", "/login", "", "username=admin&password=pw&action=save", {}, "127.0.0.9"});
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.body.find("Too many failed logins from your address"), std::string::npos) << r.body;
}

// The login page says when the board's clock is not synchronised, as
// timedated tells it, in each of its renderings; a timedated that cannot be
// asked (the fake's failure) shows no note.
TEST(TwoFactor, TheLoginPageSaysWhenTheClockIsNotSynchronised) {
  for (std::string answer : {"no", "yes", ""}) {
    SCOPED_TRACE(answer);
    Console c(testhttp::SetUpConfig("admin", "pw"));
    ASSERT_TRUE(c.Running()) << c.Log();
    if (!answer.empty()) {
      testhttp::FakeTool(c, "timedatectl", testhttp::OnlyAnswers("timedatectl",
                                                                 "'show --property=NTPSynchronized --value') echo " +
                                                                     answer + ";;"));
    }
    bool shown = answer == "no";
    EXPECT_EQ(c.Get("/login").body.find("id=\"clock-note\"") != std::string::npos, shown);
    Enrolled e = Enrol(c, c.LoginCookie("admin", "pw"));
    EXPECT_EQ(c.Get("/login", PasswordStep(c)).body.find("id=\"clock-note\"") != std::string::npos, shown);
    EXPECT_EQ(testhttp::CountCalls(c, "timedatectl"), 1u) << "asked more than once a minute";
  }
}

}  // namespace
