// Backup, restore and wg-quick import on the server page against the real
// binary: a backup restored on another fresh console gives the same file byte
// for byte and keeps the replaced one; a restore or import that fails a check
// changes nothing; an import is shown before it is applied.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/identity.h"
#include "lib/text/text.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/peer_record.h"
#include "utils/access/password.h"

namespace {

using testhttp::Call;
using testhttp::Console;
using testhttp::Response;

constexpr char kBoundary[] = "----tarnvelTestBoundary7";

// A browser's upload of one file in field.
Response Upload(const Console& c, const std::string& cookie, const std::string& target, const std::string& field,
                const std::string& content) {
  std::string body = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                     "\"; filename=\"upload\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
                     "\r\n--" + kBoundary + "--\r\n";
  return c.Do(Call{"POST", target, cookie, body,
                   {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}, {}});
}

std::string WithPeer(const std::string& user, const std::string& password) {
  config::Config cfg = config::Decode(testhttp::SetUpConfig(user, password), nullptr);
  auto keys = config::NewKeyPair();
  cfg.WgPeers = {testing_host::Client({.id = "phone000000000000000", .name = "Phone <1> & co", .address = "10.6.0.2",
                                       .publicKey = keys->PublicKey, .privateKey = keys->PrivateKey})};
  cfg.WgPeersNull = false;
  return config::Encode(cfg);
}

TEST(ServerMove, BackupRestoredOnAnotherFreshConsoleIsByteIdentical) {
  Console a(WithPeer("admin", "pw-a"));
  std::string cookieA = a.LoginCookie("admin", "pw-a");
  ASSERT_FALSE(cookieA.empty()) << a.Log();
  Response backup = a.Get("/server/backup", cookieA);
  ASSERT_EQ(backup.status, 200);
  EXPECT_EQ(backup.Header("Cache-Control"), "no-store");
  EXPECT_EQ(backup.Header("Content-Disposition"), "attachment; filename=\"tarnvel-backup.json\"");
  EXPECT_EQ(backup.body, a.ConfigText());
  EXPECT_NE(a.Get("/server", cookieA).body.find("private key"), std::string::npos);  // the page says so

  Console b(testhttp::SetUpConfig("other", "pw-b"));
  std::string cookieB = b.LoginCookie("other", "pw-b");
  ASSERT_FALSE(cookieB.empty()) << b.Log();
  std::string replaced = b.ConfigText();
  Response restored = Upload(b, cookieB, "/server/restore", "backup", backup.body);
  ASSERT_EQ(restored.status, 303) << restored.body;
  EXPECT_EQ(b.ConfigText(), a.ConfigText());
  std::filesystem::path previous = b.Dir() / "tarnvel.json.previous";
  EXPECT_EQ(testhttp::ReadFile(previous), replaced);
  struct stat st {};
  ASSERT_EQ(::stat(previous.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(b.LoginCookie("admin", "pw-a").empty());  // the restored account
}

// A restore of the same account with another password hash ends every
// session from before it, the restoring one included; restoring the hash it
// already has ends none.
TEST(ServerMove, ARestoreWithAnotherPasswordEndsTheSessionsFromBefore) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  ASSERT_EQ(Upload(c, cookie, "/server/restore", "backup", c.ConfigText()).status, 303);
  EXPECT_EQ(c.Get("/network", cookie).status, 200);
  std::string other = c.LoginCookie("admin", "pw");
  config::Config rehashed = c.ConfigRecord();
  rehashed.Password = *utils::HashPassword("new-pw");
  Response restored = Upload(c, cookie, "/server/restore", "backup", config::Encode(rehashed));
  ASSERT_EQ(restored.status, 303) << restored.body;
  for (const std::string& before : {cookie, other}) {
    Response r = c.Get("/network", before);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.Header("Location"), "/login");
  }
  EXPECT_EQ(c.Get("/network", c.LoginCookie("admin", "new-pw")).status, 200);
}

TEST(ServerMove, ARestoreThatFailsAnyCheckChangesNothing) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  std::string before = c.ConfigText();
  config::Config noListen = c.ConfigRecord();
  noListen.HttpListen.clear();
  config::Config halfAccount = c.ConfigRecord();
  halfAccount.Password.clear();
  const std::pair<std::string, std::string> cases[] = {
      {before.substr(0, before.size() / 2), "does not decode"},
      {"not json at all", "does not decode"},
      {"null", "does not decode"},
      {"{}", "holds no administrator account"},
      {config::Encode(halfAccount), "user name but no password hash"},
      {config::Encode(noListen), "HttpListen is empty"},
      {"", "Choose a file to upload."},
  };
  for (const auto& [upload, message] : cases) {
    Response r = Upload(c, cookie, "/server/restore", "backup", upload);
    EXPECT_EQ(r.status, 400) << upload;
    EXPECT_NE(r.body.find(message), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Nothing was restored"), std::string::npos);
  }
  Response cross = c.Do(Call{"POST", "/server/restore", cookie, "x",
                             {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
                              {"Origin", "http://evil.example"}},
                             {}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(c.ConfigText(), before);
  EXPECT_FALSE(std::filesystem::exists(c.Dir() / "tarnvel.json.previous"));
}

TEST(ServerMove, AnImportIsShownThenApplied) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  std::string before = c.ConfigText();
  auto server = config::NewKeyPair();
  std::string pub = config::NewKeyPair()->PublicKey;
  std::string file = "[Interface]\nPrivateKey = " + server->PrivateKey +
                     "\nAddress = 10.6.0.1/24\nListenPort = 51999\nPostDown = true\n\n# Name = Laptop <b>\n[Peer]\n"
                     "PublicKey = " + pub + "\nAllowedIPs = 10.6.0.9/32\n";

  Response broken = Upload(c, cookie, "/server/import", "wgquick", "[Interface]\nPrivateKey = x\n");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find("line 2: PrivateKey is not a WireGuard key"), std::string::npos) << broken.body;

  Response shown = Upload(c, cookie, "/server/import", "wgquick", file);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_NE(shown.body.find("Laptop &lt;b&gt;"), std::string::npos);
  EXPECT_NE(shown.body.find("10.6.0.9/32"), std::string::npos);
  EXPECT_NE(shown.body.find("51999"), std::string::npos);
  // PostDown joins the stop's lines, after PreDown's.
  EXPECT_NE(shown.body.find("<tr><th>Pre Down</th><td><pre class=\"mb-0\">true</pre>"), std::string::npos) << shown.body;
  EXPECT_EQ(c.ConfigText(), before);  // shown, not saved

  Response applied = c.Post("/server/import", "action=apply&wgquick=" + lib::text::QueryEscape(file), cookie);
  ASSERT_EQ(applied.status, 303) << applied.body;
  config::Config stored = c.ConfigRecord();
  EXPECT_EQ(stored.WgSelf.PrivateKey, server->PrivateKey);
  EXPECT_EQ(stored.WgSelf.ListenPort, "51999");
  EXPECT_EQ(stored.WgSelf.PreDown, "true");
  ASSERT_EQ(stored.WgPeers.size(), 1u);
  EXPECT_EQ(stored.WgPeers[0].Name, "Laptop <b>");
  EXPECT_EQ(stored.WgPeers[0].PublicKey, pub);
  EXPECT_EQ(stored.WgPeers[0].PrivateKey, "");

  // The same file again: its peer is there already, so nothing changes.
  std::string after = c.ConfigText();
  Response again = c.Post("/server/import", "action=apply&wgquick=" + lib::text::QueryEscape(file), cookie);
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("line 8: the public key is already used by a stored peer"), std::string::npos)
      << again.body;
  EXPECT_EQ(c.ConfigText(), after);
}

}  // namespace
