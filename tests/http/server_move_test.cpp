// Backup, restore and wg-quick import on the server page against the real
// binary: a backup restored on another fresh console gives the same file byte
// for byte and keeps the replaced one; a restore or import that fails a check
// changes nothing; an import is shown before it is applied.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/identity.h"
#include <fmt/format.h>

#include "access/password.h"
#include "lib/text/text.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/peer_record.h"
#include "tests/support/text_file.h"

namespace {

using testhttp::Call;
using testhttp::Console;
using testhttp::Response;

using testhttp::kBoundary;
using testhttp::Upload;

// Builds a configuration with an account and one peer with fresh keys. The peer's name holds <, >
// and &, so the byte comparison also covers characters that an encoder may escape.
std::string WithPeer(const std::string& user, const std::string& password) {
  config::Config cfg = config::Decode(testhttp::SetUpConfig(user, password), nullptr);
  auto keys = config::NewKeyPair();
  cfg.WgPeers = {testing_host::Client({.id = "phone000000000000000", .name = "Phone <1> & co", .address = "10.6.0.2",
                                       .publicKey = keys->PublicKey, .privateKey = keys->PrivateKey})};
  // The flag is a field of its own; filling WgPeers does not clear it.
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

  // The second console has another account and no share in the first one's keys, so equal files
  // afterwards can only come from the restore.
  Console b(testhttp::SetUpConfig("other", "pw-b"));
  std::string cookieB = b.LoginCookie("other", "pw-b");
  ASSERT_FALSE(cookieB.empty()) << b.Log();
  // Read before the upload, because the restore overwrites this text in tarnvel.json.
  std::string replaced = b.ConfigText();
  Response restored = Upload(b, cookieB, "/server/restore", "backup", backup.body);
  ASSERT_EQ(restored.status, 303) << restored.body;
  EXPECT_EQ(b.ConfigText(), a.ConfigText());
  std::filesystem::path previous = b.Dir() / "tarnvel.json.previous";
  EXPECT_EQ(testhttp::ReadFile(previous), replaced);
  struct stat st {};
  ASSERT_EQ(::stat(previous.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
  // read and write for the owner.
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
  rehashed.Password = *gate::HashPassword("new-pw");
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
  // Both records are changed in one field and encoded again, so they decode well and reach the
  // checks that come after decoding.
  config::Config noListen = c.ConfigRecord();
  noListen.HttpListen.clear();
  config::Config halfAccount = c.ConfigRecord();
  halfAccount.Password.clear();
  // The order runs from text that does not decode, through records that decode but lack something,
  // to an empty file. "null" is valid JSON and still counts as not decoding, while "{}" decodes
  // and fails for want of an account.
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
  // The session cookie is valid but the Origin is another site. The body "x" is no proper form,
  // yet the answer has to be 403 and not the 400 of a bad upload.
  Response cross = c.Do(Call{"POST", "/server/restore", cookie, "x",
                             {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
                              {"Origin", "http://evil.example"}},
                             {}});
  EXPECT_EQ(cross.status, 403);
  // Checked once after the loop: one console took all the uploads, so a change by any of them
  // would show here.
  EXPECT_EQ(c.ConfigText(), before);
  EXPECT_FALSE(std::filesystem::exists(c.Dir() / "tarnvel.json.previous"));
}

// The token of an import shown: the confirm form's one field.
std::string TokenOf(const Response& shown) {
  const std::string field = "name=\"token\" value=\"";
  size_t at = shown.body.find(field);
  if (at == std::string::npos) return {};
  at += field.size();
  return shown.body.substr(at, shown.body.find('"', at) - at);
}

std::string Confirm(const std::string& token) { return "action=apply&token=" + token; }

// A wg-quick file as servers keep them: a server at 10.6.0.1 in network
// /prefix and peers with the public keys given, at 10.6.0.2 on, each with a
// preshared key and a keep-alive.
std::string WgQuickFile(const std::vector<std::string>& keys, int prefix = 24) {
  std::string file = "[Interface]\nPrivateKey = " + config::NewKeyPair()->PrivateKey + "\nAddress = 10.6.0.1/" +
                     std::to_string(prefix) + "\nListenPort = 51999\n";
  for (size_t i = 0; i < keys.size(); ++i) {
    size_t host = i + 2;
    file += "\n# Name = Peer " + std::to_string(i) + "\n[Peer]\nPublicKey = " + keys[i] +
            "\nPresharedKey = " + config::NewKeyPair()->PublicKey + "\nAllowedIPs = 10.6." +
            std::to_string(host / 256) + "." + std::to_string(host % 256) + "/32\nPersistentKeepalive = 25\n";
  }
  return file;
}

std::vector<std::string> PublicKeys(size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(config::NewKeyPair()->PublicKey);
  return keys;
}

// An import is shown first (nothing saved), then applied by its token alone,
// once; at confirm time it is checked again against the file as it is then.
TEST(ServerMove, AnImportIsShownThenAppliedByItsToken) {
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
  EXPECT_EQ(shown.body.find("PrivateKey"), std::string::npos);  // the file stays on the server
  EXPECT_EQ(shown.Headers("Set-Cookie").size(), 1u);            // one session cookie, with the token
  std::string token = TokenOf(shown), session = shown.SessionCookie();
  ASSERT_EQ(token.size(), 43u) << shown.body;
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(c.ConfigText(), before);  // shown, not saved

  // The old form, the file sent back instead of a token, imports nothing.
  Response old = c.Post("/server/import", "action=apply&wgquick=" + lib::text::QueryEscape(file), session);
  EXPECT_EQ(old.status, 400);
  EXPECT_NE(old.body.find("Nothing was imported: this preview was not shown to this session"), std::string::npos)
      << old.body;
  EXPECT_EQ(c.ConfigText(), before);

  Response applied = c.Post("/server/import", Confirm(token), session);
  ASSERT_EQ(applied.status, 303) << applied.body;
  config::Config stored = c.ConfigRecord();
  EXPECT_EQ(stored.WgSelf.PrivateKey, server->PrivateKey);
  EXPECT_EQ(stored.WgSelf.ListenPort, "51999");
  EXPECT_EQ(stored.WgSelf.PreDown, "true");
  ASSERT_EQ(stored.WgPeers.size(), 1u);
  EXPECT_EQ(stored.WgPeers[0].Name, "Laptop <b>");
  EXPECT_EQ(stored.WgPeers[0].PublicKey, pub);
  EXPECT_EQ(stored.WgPeers[0].PrivateKey, "");

  // A token is used once.
  std::string after = c.ConfigText();
  Response twice = c.Post("/server/import", Confirm(token), session);
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find("Nothing was imported: the preview has expired or was used already"), std::string::npos)
      << twice.body;
  EXPECT_EQ(c.ConfigText(), after);

  // Shown, then the file changes under it: the confirm checks again and refuses.
  std::string other = config::NewKeyPair()->PublicKey;
  Response next = Upload(c, session, "/server/import", "wgquick", WgQuickFile({other}));
  ASSERT_EQ(next.status, 200) << next.body;
  config::Config changed = c.ConfigRecord();
  changed.WgPeers.push_back(testing_host::Client({.id = "taken000000000000000", .name = "Taken",
                                                   .address = "10.6.0.50", .publicKey = other}));
  ASSERT_TRUE(testing_support::WriteFile((c.Dir() / "tarnvel.json").string(), config::Encode(changed), 0600));
  std::string changedText = c.ConfigText();
  Response late = c.Post("/server/import", Confirm(TokenOf(next)), next.SessionCookie());
  EXPECT_EQ(late.status, 409);
  EXPECT_NE(late.body.find("line 7: the public key is already used by a stored peer"), std::string::npos)
      << late.body;
  EXPECT_EQ(c.ConfigText(), changedText);
}

// An import whose server would take the address of a stored peer is refused
// before anything is shown or saved, however the peer's address is stored.
TEST(ServerMove, AnImportWhoseServerTakesAStoredPeersAddressIsRefused) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  config::Config stored = c.ConfigRecord();
  stored.WgPeers.push_back(testing_host::Client({.id = "taken000000000000000", .name = "Taken", .address = " 10.6.0.7/32",
                                                  .publicKey = config::NewKeyPair()->PublicKey}));
  ASSERT_TRUE(testing_support::WriteFile((c.Dir() / "tarnvel.json").string(), config::Encode(stored), 0600));
  std::string before = c.ConfigText();
  std::string file = "[Interface]\nPrivateKey = " + config::NewKeyPair()->PrivateKey + "\nAddress = 10.6.0.7/24\n";
  Response refused = Upload(c, cookie, "/server/import", "wgquick", file);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("line 1: the imported server clashes with the stored records: 10.6.0.7 is already "
                              "used by peer Taken"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(c.ConfigText(), before);
}

// A token belongs to the session it was shown to: another session's, none,
// or one this session was never given imports nothing, and leaves the
// preview to its own session.
TEST(ServerMove, AnImportTokenOfAnotherSessionOrNoneImportsNothing) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  std::string mine = c.LoginCookie("admin", "pw"), theirs = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(mine.empty()) << c.Log();
  ASSERT_FALSE(theirs.empty());
  std::string before = c.ConfigText();
  Response shown = Upload(c, mine, "/server/import", "wgquick", WgQuickFile(PublicKeys(1)));
  ASSERT_EQ(shown.status, 200) << shown.body;
  std::string token = TokenOf(shown);
  const std::pair<std::string, std::string> cases[] = {
      {Confirm(token), theirs},                  // another session's token
      {"action=apply", shown.SessionCookie()},   // none
      {Confirm(std::string(43, 'A')), shown.SessionCookie()},  // one never given
  };
  for (const auto& [form, cookie] : cases) {
    Response r = c.Post("/server/import", form, cookie);
    EXPECT_EQ(r.status, 400) << form;
    EXPECT_NE(r.body.find("Nothing was imported: this preview was not shown to this session"), std::string::npos)
        << r.body;
  }
  EXPECT_EQ(c.ConfigText(), before);
  EXPECT_EQ(c.Post("/server/import", Confirm(token), shown.SessionCookie()).status, 303);
  EXPECT_EQ(c.ConfigRecord().WgPeers.size(), 1u);
}

// Sizes past the plain form limit, through the page: a wg-quick file of 300
// peers shown and imported, and a backup of 700 peers restored.
TEST(ServerMove, ThreeHundredPeersImportAndSevenHundredRestore) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  std::vector<std::string> keys = PublicKeys(300);
  std::string file = WgQuickFile(keys, 22);
  ASSERT_GT(lib::text::QueryEscape(file).size(), size_t{64} << 10);  // past the form limit, sent back
  Response shown = Upload(c, cookie, "/server/import", "wgquick", file);
  ASSERT_EQ(shown.status, 200) << shown.body.substr(0, 300);
  EXPECT_NE(shown.body.find(">Peer 299<"), std::string::npos);
  Response applied = c.Post("/server/import", Confirm(TokenOf(shown)), shown.SessionCookie());
  ASSERT_EQ(applied.status, 303) << applied.body;
  config::Config imported = c.ConfigRecord();
  ASSERT_EQ(imported.WgPeers.size(), 300u);
  EXPECT_EQ(imported.WgPeers.back().PublicKey, keys.back());

  config::Config big = imported;
  big.WgPeers.clear();
  for (int i = 0; i < 700; ++i) {
    auto k = config::NewKeyPair();
    big.WgPeers.push_back(testing_host::Client({.id = fmt::format("restored{:012}", i), .name = "Peer " + std::to_string(i),
                                                .address = fmt::format("10.6.{}.{}", (i + 2) / 256, (i + 2) % 256),
                                                .publicKey = k->PublicKey, .privateKey = k->PrivateKey}));
  }
  std::string backup = config::Encode(big);
  ASSERT_GT(backup.size(), size_t{256} << 10);
  Response restored = Upload(c, shown.SessionCookie(), "/server/restore", "backup", backup);
  ASSERT_EQ(restored.status, 303) << restored.body.substr(0, 300);
  EXPECT_EQ(c.ConfigText(), backup);
}

// An import of 2,000 peers onto the running tunnel costs a constant number
// of processes: the interface asked for by name, the server's changes, and
// one `wg addconf` for every peer (their addresses lie in the client network,
// which the interface's prefix routes: no route batch at all). So does a
// restore of the result, which restarts the tunnel.
TEST(ServerMove, TwoThousandPeersReachTheRunningTunnelInOneBatch) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  testhttp::FakeHost(c);
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  ASSERT_EQ(c.Post("/network", "action=start", cookie).status, 303);
  std::vector<std::string> keys = PublicKeys(2000);
  Response shown = Upload(c, cookie, "/server/import", "wgquick", WgQuickFile(keys, 21));
  ASSERT_EQ(shown.status, 200) << shown.body.substr(0, 300);
  testhttp::ClearCalls(c);
  ASSERT_EQ(c.Post("/server/import", Confirm(TokenOf(shown)), shown.SessionCookie()).status, 303);
  std::vector<std::string> wg, ip;
  for (const std::string& call : testhttp::Calls(c)) {
    if (call.starts_with("wg ")) wg.push_back(call);
    if (call.starts_with("ip ")) ip.push_back(call);
  }
  EXPECT_EQ(wg, (std::vector<std::string>{"wg set wg0 private-key /dev/stdin listen-port 51999",
                                          "wg addconf wg0 /dev/stdin"}));
  EXPECT_EQ(ip, (std::vector<std::string>{"ip link show dev wg0", "ip address del dev wg0 10.6.0.1/24",
                                          "ip address replace dev wg0 10.6.0.1/21", "ip link show dev wg0"}));
  EXPECT_EQ(testhttp::CountCalls(c, "  PublicKey = "), 2000u);  // all of them in that one batch

  // A restore of that file restarts the running tunnel on it: its 2,000
  // peers again in one batch, in as few commands as a start without peers.
  std::string backup = c.ConfigText();
  testhttp::ClearCalls(c);
  Response restored = Upload(c, shown.SessionCookie(), "/server/restore", "backup", backup);
  ASSERT_EQ(restored.status, 303) << restored.body.substr(0, 300);
  EXPECT_EQ(testhttp::CountCalls(c, "wg addconf wg0 /dev/stdin"), 1u);
  EXPECT_EQ(testhttp::CountCalls(c, "  PublicKey = "), 2000u);
  EXPECT_EQ(testhttp::CountCalls(c, "ip link delete dev wg0"), 1u);
  EXPECT_EQ(testhttp::CountCalls(c, "ip link add dev wg0"), 1u);
  EXPECT_LE(testhttp::CountCalls(c, "wg ") + testhttp::CountCalls(c, "ip "), 12u);
}

// A large body is read only for the administrator's uploads: without a
// session, with a forged one, or on any other route, a 1 MiB POST is
// answered 413 on its header, before the body it says it has.
TEST(ServerMove, LargeBodiesAreRefusedUnreadWithoutTheAdministratorsUpload) {
  Console c(testhttp::SetUpConfig("admin", "pw"));
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  std::string forged = cookie;
  forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';
  const struct {
    std::string target, cookie;
  } cases[] = {
      {"/server/restore", ""}, {"/server/import", ""},   {"/server/restore", forged},
      {"/login", ""},          {"/login", cookie},        {"/server", cookie},
  };
  for (const auto& k : cases) {
    std::string head = "POST " + k.target + " HTTP/1.1\r\nHost: " + c.Host() +
                       "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                       "\r\nContent-Length: 1048576\r\n" +
                       (k.cookie.empty() ? "" : "Cookie: user-session=" + k.cookie + "\r\n") + "\r\n";
    std::string answer = c.Raw(head + std::string(16 << 10, 'x'));  // a sixty-fourth of what it says
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << k.target << " " << k.cookie << "\n" << answer.substr(0, 200);
  }
  EXPECT_TRUE(c.Running());
}

}  // namespace
