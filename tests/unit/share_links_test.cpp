/*
 * Tests the store of share links: secrets that open a limited number of times until they expire.
 * Make returns the token and the link kept for it, Open spends one open and returns a grant key,
 * and token and grant together then pass FindGranted for five minutes. The state lives in one file
 * per test, and a second ShareLinks on the same path shows what was really written. Times are
 * passed in as seconds, so expiry is tested without waiting.
 */
#include "access/share_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using gate::ShareLink;
using gate::ShareLinks;

constexpr int64_t kNow = 1'800'000'000;
// A link belongs to a peer and the key it had when the link was made; kOtherKey plays the same
// peer after a change of key.
const std::string kKey = "2++dLyZ7m5jGO2MqpOLKVvH4mo05krD8v2v8n0NIozY=";
const std::string kOtherKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

class ShareLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files; removing the folder first clears what an aborted run with the same id left.
    dir_ = fs::temp_directory_path() / ("tarnvel-links-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path() const { return (dir_ / "tarnvel-links.state").string(); }
  // Gives the file's raw bytes, to look for secrets that must not be in it. A missing file reads
  // as empty.
  std::string Read() const {
    std::ifstream in(Path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A failure is recorded but does not stop the test: the caller then gets an empty Made. The
  // reason is read only when the check fails, as there is no error to read otherwise.
  ShareLinks::Made Make(ShareLinks& links, int opens = 1, const std::string& peer = "p1", int64_t lifetime = 3600) {
    auto made = links.Make(peer, kKey, lifetime, opens, kNow);
    EXPECT_TRUE(made.has_value()) << made.error().reason;
    return made.value_or(ShareLinks::Made{});
  }
  fs::path dir_;
  testing_host::LogCapture log_;
};

TEST_F(ShareLinksTest, TokensAreLongRandomAndKeptOnlyAsTheirHash) {
  ShareLinks links(Path());
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    ShareLinks::Made m = Make(links, 1, "p" + std::to_string(i));
    EXPECT_TRUE(gate::WellFormedToken(m.token)) << m.token;
    EXPECT_EQ(m.link.hash, gate::SecretHash(m.token));
    // The token is handed out once, in Made; what is kept is its hash, so the file alone does not
    // give a working link.
    EXPECT_EQ(Read().find(m.token), std::string::npos);
    tokens.insert(m.token);
  }
  EXPECT_EQ(tokens.size(), 50u);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// 43 characters is what 32 bytes take in URL-safe base64 without padding. That alphabet has "-"
// and "_" where the plain one has "+" and "/", so a token can stand in a URL unescaped.
TEST_F(ShareLinksTest, WellFormedTokens) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(43, 'A'), true},     {std::string(42, 'A'), false}, {std::string(44, 'A'), false},
      {std::string(42, 'a') + "-", true}, {std::string(42, 'a') + "_", true}, {std::string(42, 'a') + "=", false},
      {std::string(42, 'a') + "+", false}, {std::string(42, 'a') + "/", false}, {"", false},
  };
  for (const auto& [token, ok] : cases) EXPECT_EQ(gate::WellFormedToken(token), ok) << token;
}

TEST_F(ShareLinksTest, OpensAreCountedAndEachGivesItsOwnGrant) {
  ShareLinks links(Path());
  ShareLinks::Made m = Make(links, 2);
  ASSERT_TRUE(links.FindOpenable(m.token, kNow));
  // Open has two layers of result: an error when the change could not be saved, and otherwise a
  // string, empty when the link does not open. The dereference here relies on the save having
  // worked.
  std::string first = *links.Open(m.token, kNow);
  std::string second = *links.Open(m.token, kNow + 10);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(*links.Open(m.token, kNow + 20), "");  // no open left
  EXPECT_FALSE(links.FindOpenable(m.token, kNow + 20));
  // Each grant covers five minutes from its own open.
  EXPECT_TRUE(links.FindGranted(m.token, first, kNow + 299));
  // The end is exclusive: the first grant, from kNow, covers seconds 0 to 299, and the second,
  // from kNow + 10, lasts through 309.
  EXPECT_FALSE(links.FindGranted(m.token, first, kNow + 300));
  EXPECT_TRUE(links.FindGranted(m.token, second, kNow + 309));
  // The empty string is what Open returns for a refused open, so it must never pass as a grant. A
  // made-up key of the right length fails too, as does a real grant under another token.
  EXPECT_FALSE(links.FindGranted(m.token, "", kNow));
  EXPECT_FALSE(links.FindGranted(m.token, std::string(64, '0'), kNow));
  EXPECT_FALSE(links.FindGranted(std::string(43, 'A'), first, kNow));
  // The grant keys are kept hashed too.
  EXPECT_EQ(Read().find(first), std::string::npos);
  EXPECT_NE(Read().find(gate::SecretHash(first)), std::string::npos);
}

TEST_F(ShareLinksTest, ExpiryEndsTheOpensNotARunningGrant) {
  ShareLinks links(Path());
  ShareLinks::Made m = Make(links, 2, "p1", 60);
  // Opened in the link's last second, the grant runs 300 seconds from there, to kNow + 359, long
  // after the link's own end at kNow + 60.
  std::string grant = *links.Open(m.token, kNow + 59);
  EXPECT_FALSE(links.FindOpenable(m.token, kNow + 60));
  EXPECT_EQ(*links.Open(m.token, kNow + 60), "");
  EXPECT_TRUE(links.FindGranted(m.token, grant, kNow + 358));
  // An expired link stays listed while one of its grants runs, so it can still be found and
  // revoked; it drops out at the second the grant ends.
  EXPECT_EQ(links.OfPeer("p1", kKey, kNow + 358).size(), 1u);
  EXPECT_TRUE(links.OfPeer("p1", kKey, kNow + 359).empty());
}

TEST_F(ShareLinksTest, LinksSurviveARestartWithTheirCounts) {
  std::string token, grant;
  {
    // The block ends this store before the next one is made, so whatever that one knows comes from
    // the file. One of three opens is spent, leaving 2.
    ShareLinks links(Path());
    token = Make(links, 3).token;
    grant = *links.Open(token, kNow);
  }
  ShareLinks again(Path());
  ASSERT_EQ(again.All().size(), 1u);
  EXPECT_EQ(again.All()[0].opensLeft, 2);
  EXPECT_TRUE(again.FindGranted(token, grant, kNow + 1));
  EXPECT_EQ(gate::DecodeShareLinks(gate::EncodeShareLinks(again.All())).value(), again.All());
}

TEST_F(ShareLinksTest, RevokingOneAllOfAPeerOrThoseOfItsOldKeys) {
  ShareLinks links(Path());
  ShareLinks::Made a = Make(links), b = Make(links), c = Make(links, 1, "p2");
  // The peer must match as well as the link's id, so one peer's id cannot be used to revoke
  // another's link.
  EXPECT_FALSE(links.Revoke("p2", a.link.id));  // not p2's
  EXPECT_TRUE(links.Revoke("p1", a.link.id));
  EXPECT_FALSE(links.FindOpenable(a.token, kNow));
  EXPECT_TRUE(links.FindOpenable(b.token, kNow));
  auto d = links.Make("p1", kOtherKey, 3600, 1, kNow);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(links.OfPeer("p1", kOtherKey, kNow).size(), 1u);  // the other key's link is not listed
  // The key given is the one to spare: b, made under kKey, goes and d stays. Without a key, as
  // below, all of the peer's links go.
  links.RevokePeer("p1", kOtherKey);                            // those of the other keys go
  EXPECT_FALSE(links.FindOpenable(b.token, kNow));
  EXPECT_TRUE(links.FindOpenable(d->token, kNow));
  links.RevokePeer("p1");
  EXPECT_FALSE(links.FindOpenable(d->token, kNow));
  EXPECT_TRUE(links.FindOpenable(c.token, kNow));
  // Only c of p2 is left, and a fresh store reads it so: the revocations reached the file.
  EXPECT_EQ(ShareLinks(Path()).All().size(), 1u);
}

TEST_F(ShareLinksTest, LiveLinksAreBoundedAndDeadOnesMakeRoom) {
  ShareLinks links(Path());
  // The first ten links live 60 seconds and the rest an hour, so exactly ten are dead at kNow +
  // 60.
  for (size_t i = 0; i < gate::kShareMaxLinks; ++i) Make(links, 1, "p1", i < 10 ? 60 : 3600);
  auto refused = links.Make("p1", kKey, 3600, 1, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, "256 links are live already: revoke some, or wait until they expire");
  // Ten have expired a minute later: ten more fit, the dead ones are gone from the file.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(links.Make("p1", kKey, 3600, 1, kNow + 60).has_value()) << i;
  // 246 links still live and ten new ones make 256 again, so the next is refused. The file holds
  // 256 as well, not 266.
  EXPECT_FALSE(links.Make("p1", kKey, 3600, 1, kNow + 60).has_value());
  EXPECT_EQ(ShareLinks(Path()).All().size(), gate::kShareMaxLinks);
}

TEST_F(ShareLinksTest, OutOfBoundsLifetimesAndOpensAreRefused) {
  ShareLinks links(Path());
  const std::pair<int64_t, int> cases[] = {{0, 1}, {gate::kShareMaxLifetime + 1, 1}, {60, 0}, {60, 11}, {-1, 1}};
  for (const auto& [lifetime, opens] : cases) {
    EXPECT_FALSE(links.Make("p1", kKey, lifetime, opens, kNow).has_value()) << lifetime << " " << opens;
  }
  // Both upper bounds are themselves allowed; one second more, or 11 opens, is refused above.
  EXPECT_TRUE(links.Make("p1", kKey, gate::kShareMaxLifetime, gate::kShareMaxOpens, kNow).has_value());
}

// A link that could not be written is not given out; an open that could not
// be is not granted, and stays counted.
TEST_F(ShareLinksTest, AFileThatCannotBeWrittenGivesNoLinkAndNoOpen) {
  ShareLinks links(Path());
  ShareLinks::Made m = Make(links, 2);
  // A folder in the file's place, which no rename replaces (root included).
  fs::remove(Path());
  fs::create_directories(fs::path(Path()) / "in-the-way");
  auto made = links.Make("p1", kKey, 3600, 1, kNow);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().reason.starts_with("rename ")) << made.error().reason;
  // The link that could not be saved is not kept in memory either: the one left is m's.
  EXPECT_EQ(links.All().size(), 1u);
  EXPECT_FALSE(links.Open(m.token, kNow).has_value());
  // The open is taken off before the write and not given back when it fails, 2 to 1, so repeated
  // tries against a full or broken disk cannot open a link more often than allowed.
  EXPECT_EQ(links.All()[0].opensLeft, 1);
}

TEST_F(ShareLinksTest, DamagedFilesCountAsNoLinks) {
  // The seven fields are name, hash, peer, key, time made, time of expiry and opens left. 10 20 1
  // is valid; 30 20 1 expires before it was made, and 11 opens is over the bound.
  const std::string link = "link 0123456789abcdef " + std::string(64, 'a') + " p1 " + kKey + " 10 20 1\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a links file of version 1"},
      {"tarnvel-links 2\nend\n", "not a links file of version 1"},
      {"tarnvel-links 1\n" + link, "cut short: no end line"},
      {"tarnvel-links 1\nend\nlink\n", "text after its end"},
      {"tarnvel-links 1\nlink 0123 x p1 k 10 20 1\nend\n", "line 2: a link line with a bad name, hash, peer or key"},
      {"tarnvel-links 1\nlink 0123456789abcdef " + std::string(64, 'a') + " p1 k 10 20 11\nend\n",
       "line 2: a link line with a bad count"},
      {"tarnvel-links 1\nlink 0123456789abcdef " + std::string(64, 'a') + " p1 k 30 20 1\nend\n",
       "line 2: a link line with a bad count"},
      {"tarnvel-links 1\nlink 0123456789abcdef " + std::string(64, 'a') + " p1 k 10 20\nend\n",
       "line 2: a link line without its seven fields"},
      {"tarnvel-links 1\nlink 0123456789abcdef " + std::string(64, 'a') + " p1 k 10 20 1 x\nend\n",
       "line 2: a link line without its seven fields"},
      {"tarnvel-links 1\ngrant " + std::string(64, 'b') + " 5\nend\n", "line 2: a grant before any link"},
      {"tarnvel-links 1\n" + link + "grant xyz 5\nend\n", "line 3: a bad grant line"},
      {"tarnvel-links 1\n" + link + "peer x\nend\n", "line 3: an unknown line"},
  };
  // One bad line spoils the whole file: no links are returned from the good lines before it, and
  // the reason names the line.
  for (const auto& [text, why] : cases) {
    auto read = gate::DecodeShareLinks(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().reason, why) << text;
  }
  // Index 4 is the case with the short name, and the log text expected below is its reason, so a
  // case put in before it must move this index. The temporary stream closes at the end of the
  // statement, before the store reads the file.
  std::ofstream(Path(), std::ios::binary) << cases[4].first;
  ShareLinks links(Path());
  EXPECT_TRUE(links.All().empty());
  const std::string logged = "Share links: " + Path() + ": line 2: a link line with a bad name, hash, peer or key";
  EXPECT_NE(log_.Text().find(logged + "; no link opens"), std::string::npos) << log_.Text();
  // The next change writes a whole file again.
  Make(links);
  EXPECT_EQ(ShareLinks(Path()).All().size(), 1u);
}

TEST_F(ShareLinksTest, AMissingFileIsNoLinksAndLeftoverTemporariesGo) {
  std::ofstream(Path() + ".tmp-abc123") << "half";
  ShareLinks links(Path());
  EXPECT_TRUE(links.All().empty());
  // Making the store clears temporaries that a write cut off halfway left next to the file, but
  // does not create the file itself.
  EXPECT_FALSE(fs::exists(Path() + ".tmp-abc123"));
  EXPECT_FALSE(fs::exists(Path()));
  // A missing file is the normal first start, so it must not be logged like a damaged one.
  EXPECT_EQ(log_.Text().find("no link opens"), std::string::npos);
}

}  // namespace
