// The administrator's command line beside a running console: passwd takes
// effect at the console's next login, two at once leave one whole valid
// hash, export gives the file byte for byte, and every refusal is one line
// with a failed exit and an unchanged file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "access/password.h"
#include "internal/host/runner.h"
#include "tests/support/console.h"

namespace {

using testhttp::Console;

// The binary run with --config on the console's file; output and error together.
host::RunResult Cli(const Console& c, std::vector<std::string> args, std::string_view input = {}) {
  // The --config pair goes before the caller's arguments because the command follows the options,
  // as in the usage line "tarnvel [--config PATH] [COMMAND]". Callers pass only the command and
  // its own arguments.
  host::Argv argv = {TARNVEL_TEST_BINARY, "--config", (c.Dir() / "tarnvel.json").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Both output streams land in one string, so a test that compares r.output with a single line
  // also proves that nothing else was printed on either stream.
  return host::RunArgvCombined(argv, input, host::Limit(20000));
}

TEST(CommandLine, PasswdWhileTheConsoleRuns) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  Console c(testhttp::SetUpConfig("admin", "old-secret"));
  // This login shows that the old password worked at first. Without it, the empty cookie expected
  // after passwd could also come from a console that refuses every login.
  ASSERT_FALSE(c.LoginCookie("admin", "old-secret").empty());
  // The newline only ends the input line. The login below sends "new-secret" without it, so a
  // stored hash that included the newline would fail there.
  auto r = Cli(c, {"passwd"}, "new-secret\n");
  ASSERT_TRUE(r.ok()) << r.error << r.output;
  EXPECT_EQ(r.output, "The password of admin is changed.\n");
  EXPECT_TRUE(c.LoginCookie("admin", "old-secret").empty());
  EXPECT_FALSE(c.LoginCookie("admin", "new-secret").empty());
}

// A session is bound to the password: every cookie from before passwd opens
// nothing afterwards (even with the same password hashed anew), while a save
// that leaves the password alone ends none.
TEST(CommandLine, PasswdEndsEverySessionFromBefore) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  Console c(testhttp::SetUpConfig("admin", "old-secret"));
  std::string kept = c.LoginCookie("admin", "old-secret");
  ASSERT_FALSE(kept.empty()) << c.Log();
  auto saved = c.Post("/server/https", "https=off&action=save", kept);
  ASSERT_EQ(saved.status, 303) << saved.body;
  auto after = c.Get("/network", kept);
  EXPECT_EQ(after.status, 200) << "an unrelated save ended the session";
  // The reply to an ordinary page carries a session cookie too. It is kept beside the login's
  // cookie, so that both are tried after passwd.
  std::string refreshed = after.SessionCookie();
  ASSERT_FALSE(refreshed.empty());
  // Round one changes old-secret to new-secret and tries the two cookies from above. Round two
  // sets new-secret again and tries the cookie taken at the end of round one: the password text is
  // the same, so only the new hash can end that session.
  for (const char* password : {"new-secret\n", "new-secret\n"}) {
    auto r = Cli(c, {"passwd"}, password);
    ASSERT_TRUE(r.ok()) << r.error << r.output;
    for (const std::string& cookie : {kept, refreshed}) {
      auto refused = c.Get("/network", cookie);
      EXPECT_EQ(refused.status, 303) << password;
      EXPECT_EQ(refused.Header("Location"), "/login");
    }
    kept = c.LoginCookie("admin", "new-secret");
    ASSERT_FALSE(kept.empty()) << c.Log();
    EXPECT_EQ(c.Get("/network", kept).status, 200);
    // Both names now hold the same cookie, so round two tries it twice and no longer uses one from
    // before round one.
    refreshed = kept;
  }
}

// The console remembers the record it saved, yet a change of the file from
// outside right after that save (an edit in place, passwd's new file) shows at
// the next request.
TEST(CommandLine, AnOutsideChangeRightAfterASaveShowsAtTheNextRequest) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  Console c(testhttp::SetUpConfig("admin", "old-secret"));
  std::string cookie = c.LoginCookie("admin", "old-secret");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  // The save comes first so that the console has just written the record itself. Without it, the
  // edit below would not test a remembered record.
  ASSERT_EQ(c.Post("/server/https", "https=off&action=save", cookie).status, 303);
  // Only the name is changed and the password hash stays as stored, so the cookie is still good
  // and the page below must answer 200 with the new name.
  config::Config edited = c.ConfigRecord();
  edited.WgSelf.FQDN = "edited-by-hand.example.org";
  {
    // The inner block closes the stream, which flushes the text, before the next request reads the
    // file.
    std::ofstream inPlace(c.Dir() / "tarnvel.json", std::ios::binary | std::ios::trunc);  // same inode
    inPlace << config::Encode(edited);
  }
  auto page = c.Get("/server", cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("edited-by-hand.example.org"), std::string::npos);

  // A second save puts the console back in the state of having just written the file, this time
  // before passwd changes it.
  ASSERT_EQ(c.Post("/server/https", "https=off&action=save", cookie).status, 303);
  ASSERT_TRUE(Cli(c, {"passwd"}, "new-secret\n").ok());
  EXPECT_EQ(c.Get("/server", cookie).status, 303);
  EXPECT_TRUE(c.LoginCookie("admin", "old-secret").empty());
  EXPECT_FALSE(c.LoginCookie("admin", "new-secret").empty());
}

TEST(CommandLine, TwoPasswdAtOnceLeaveOneValidHash) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  Console c(testhttp::SetUpConfig("admin", "old-secret"));
  std::string file = (c.Dir() / "tarnvel.json").string();
  // The path goes into a shell command unquoted, so it must hold no spaces or shell characters.
  std::string run = std::string(TARNVEL_TEST_BINARY) + " --config " + file + " passwd";
  for (int round = 0; round < 3; ++round) {
    // The ampersands put both pipelines in the background, so they compete for the same file. A
    // plain wait exits 0 whatever the two returned, so the result is judged by the stored hash
    // below.
    auto r = host::RunArgvCombined(
        {"/bin/sh", "-c", "echo first-pw | " + run + " & echo second-pw | " + run + " & wait"}, {},
        host::Limit(30000));
    ASSERT_TRUE(r.ok()) << r.error << r.output;
    config::Config stored = c.ConfigRecord();
    bool first = gate::CheckPassword(stored.Password, "first-pw");
    bool second = gate::CheckPassword(stored.Password, "second-pw");
    // Exactly one password must match. A damaged hash would match neither, giving false and false,
    // and fail here.
    EXPECT_NE(first, second) << stored.Password;
    EXPECT_FALSE(c.LoginCookie("admin", first ? "first-pw" : "second-pw").empty());
  }
}

TEST(CommandLine, RefusalsAreOneLineAndChangeNothing) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  Console c(testhttp::SetUpConfig("admin", "old-secret"));
  std::string before = c.ConfigText();
  struct Case {
    std::vector<std::string> args;
    // The input is the whole of standard input: "\n" is an empty password, while "" is no line at
    // all, and each has its own message. The 73 x's are one byte over the limit of 72, the newline
    // not counted.
    std::string input, output;
  } cases[] = {
      {{"passwd"}, "\n", "tarnvel: Please choose a password.\n"},
      {{"passwd"}, "", "tarnvel: no password on standard input\n"},
      {{"passwd"}, std::string(73, 'x') + "\n",
       "tarnvel: The password is longer than 72 bytes; only the first 72 would count. Choose a shorter one.\n"},
      {{"passwd", "extra"}, "", "tarnvel: passwd takes no arguments\n"},
      {{"frobnicate"}, "", "tarnvel: unknown command frobnicate (see tarnvel --help)\n"},
      {{"import", (c.Dir() / "missing.conf").string()}, "",
       "tarnvel: " + (c.Dir() / "missing.conf").string() + ": no such file\n"},
  };
  for (const Case& k : cases) {
    auto r = Cli(c, k.args, k.input);
    EXPECT_FALSE(r.ok()) << k.args[0];
    EXPECT_EQ(r.output, k.output);
  }
  // Compared once after all the cases, as raw text, so even a rewrite with equal settings but
  // different bytes would fail.
  EXPECT_EQ(c.ConfigText(), before);
  EXPECT_FALSE(c.LoginCookie("admin", "old-secret").empty());
}

TEST(CommandLine, ExportGivesTheFileByteForByte) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  Console c(testhttp::SetUpConfig("admin", "old-secret"));
  host::Argv argv = {TARNVEL_TEST_BINARY, "--config", (c.Dir() / "tarnvel.json").string(), "export"};
  // Only standard output is taken, so a message on the error stream cannot mix with the bytes
  // compared below.
  auto r = host::RunArgvStdOut(argv, host::Limit(20000), config::kMaxConfigBytes);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, c.ConfigText());
  auto missing = host::RunArgvCombined({TARNVEL_TEST_BINARY, "--config", (c.Dir() / "none.json").string(), "export"});
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.output, "tarnvel: no configuration at " + (c.Dir() / "none.json").string() + "\n");
}

TEST(CommandLine, HelpAndVersionNeedNoRoot) {
  // setpriv switches to user and group 65534 and drops the supplementary groups, so the binary
  // starts with no rights left over from the test's own user.
  auto help = host::RunArgvStdOut({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    TARNVEL_TEST_BINARY, "--help"});
  ASSERT_TRUE(help.ok()) << help.error;
  EXPECT_NE(help.output.find("Usage: tarnvel [--config PATH] [COMMAND]"), std::string::npos);
  auto version = host::RunArgvStdOut({TARNVEL_TEST_BINARY, "--version"});
  ASSERT_TRUE(version.ok()) << version.error;
  EXPECT_EQ(version.output, "tarnvel 0.1.3 (test)\n");
  auto notRoot = host::RunArgvCombined({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         TARNVEL_TEST_BINARY, "export"});
  EXPECT_FALSE(notRoot.ok());
  // The whole output must be this one line, so the refusal for lack of root may not come with a
  // complaint about the configuration file.
  EXPECT_EQ(notRoot.output, "tarnvel: export must be run as root\n");
}

}  // namespace
