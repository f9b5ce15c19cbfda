// The signed session value, the signing key file, and the guard.
#include "access/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "access/password.h"
#include "config/config.h"
#include "config/settings.h"
#include "lib/text/base64.h"
#include "tests/support/fake_host.h"
#include "tests/support/file_kinds.h"
#include "tests/support/reason.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Reads the raw bytes of the file; one that cannot be opened reads as empty, which then fails the
// comparison with a key.
std::string ReadKey(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string kKey(32, 'k');
constexpr int64_t kNow = 1700000000;
// The account's password hash a value is bound to.
const std::string kHash = "$2a$10$abcdefghijklmnopqrstuuTeQ6Z7lQFiWbl8W1vMlXbYMp1Ul2S9K";

json::object Values() {
  return json::object{{"Auth", gate::AuthValue({"admin", true, true})}, {"ReturnURI", "/peer/abc?x=1"}};
}

TEST(SessionValue, RoundTrips) {
  auto v = gate::EncodeSessionValue(kKey, kHash, Values(), kNow, 600);
  ASSERT_TRUE(v) << v.error().reason;
  auto back = gate::DecodeSessionValue(kKey, kHash, *v, kNow + 10);
  ASSERT_TRUE(back) << back.error().reason;
  EXPECT_EQ(*back, Values());
  EXPECT_EQ(gate::AuthFrom(back->if_contains("Auth")), (gate::Auth{"admin", true, true}));
}

TEST(SessionValue, RefusesAlteredForeignAndOldValues) {
  std::string good = *gate::EncodeSessionValue(kKey, kHash, Values(), kNow, 600);
  std::vector<std::pair<std::string, std::string>> cases;  // what, value
  for (size_t i : {size_t{0}, good.size() / 3, good.find('.') + 1, good.size() - 1}) {
    std::string bad = good;
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    cases.emplace_back("one character changed at " + std::to_string(i), bad);
  }
  cases.emplace_back("empty", "");
  cases.emplace_back("no dots", "abc");
  cases.emplace_back("truncated", good.substr(0, good.size() - 5));
  cases.emplace_back("extended", good + "A");
  cases.emplace_back("other key", *gate::EncodeSessionValue(std::string(32, 'x'), kHash, Values(), kNow, 600));
  // The lifetime is signed with the stamp: a longer one cannot be put in.
  std::string longer = good;
  longer.replace(longer.find(".600.") + 1, 3, "86400");
  cases.emplace_back("lifetime raised", longer);
  for (const auto& [what, value] : cases) {
    auto r = gate::DecodeSessionValue(kKey, kHash, value, kNow);
    EXPECT_FALSE(r) << what;
  }
}

// A value opens nothing once the password hash is another (a new password,
// even the same one hashed again), and its readable payload never holds the
// hash or a digest of it.
TEST(SessionValue, IsBoundToThePasswordHash) {
  std::string v = *gate::EncodeSessionValue(kKey, kHash, Values(), kNow, 600);
  EXPECT_TRUE(gate::DecodeSessionValue(kKey, kHash, v, kNow));
  std::string rehashed = kHash;
  rehashed.back() = rehashed.back() == 'K' ? 'L' : 'K';
  for (const std::string& other : {rehashed, std::string(), kHash.substr(0, 29)}) {
    auto r = gate::DecodeSessionValue(kKey, other, v, kNow);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().reason, "session: the value is not valid");
  }
  std::string payload = v.substr(0, v.find('.'));
  std::string text = *lib::text::Base64Decode(payload, lib::text::Base64Alphabet::URLSafeNoPadding);
  EXPECT_EQ(text.find("$2a$"), std::string::npos) << text;
  EXPECT_EQ(json::parse(text).as_object(), Values());
}

// The server holds a value to the lifetime it was issued with, to the second,
// and refuses one stamped after now.
TEST(SessionValue, LifetimeIsEnforcedOnTheServer) {
  struct Case {
    int lifetime;
    int64_t age;
    const char* error;  // "" when accepted
  } cases[] = {
      {600, 0, ""},          {600, 600, ""},         {600, 601, "expired"},
      {1800, 1800, ""},      {1800, 1801, "expired"}, {600, -1, "future"},
      {gate::kSessionMaxStamp, gate::kSessionMaxStamp, ""},
  };
  for (const Case& c : cases) {
    std::string v = *gate::EncodeSessionValue(kKey, kHash, Values(), kNow, c.lifetime);
    auto r = gate::DecodeSessionValue(kKey, kHash, v, kNow + c.age);
    SCOPED_TRACE(std::to_string(c.lifetime) + " s, aged " + std::to_string(c.age));
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error().reason;
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().reason.find(c.error), std::string::npos) << r.error().reason;
    }
  }
  for (int bad : {0, -1, static_cast<int>(gate::kSessionMaxStamp) + 1}) {
    EXPECT_FALSE(gate::EncodeSessionValue(kKey, kHash, Values(), kNow, bad)) << bad;
  }
}

TEST(SessionValue, TooLongIsRefusedAtSave) {
  json::object big{{"ReturnURI", std::string(3000, 'x')}};
  EXPECT_TRUE(gate::EncodeSessionValue(kKey, kHash, big, kNow, 600));
  big["ReturnURI"] = std::string(4000, 'x');
  auto v = gate::EncodeSessionValue(kKey, kHash, big, kNow, 600);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().reason.find("too long"), std::string::npos);
}

TEST(AuthFrom, OnlyAnAuthRecord) {
  const json::value notAuth[] = {json::value(nullptr), json::value("admin"), json::value(true),
                                 json::parse(R"({"Username":"a","IsAuth":"yes","IsAdmin":true})"),
                                 json::parse(R"({"Username":"a","IsAuth":true})"),
                                 json::parse(R"({"Username":1,"IsAuth":true,"IsAdmin":true})")};
  for (const auto& v : notAuth) EXPECT_FALSE(gate::AuthFrom(&v)) << json::serialize(v);
  EXPECT_FALSE(gate::AuthFrom(nullptr));
}

class SessionKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnvel-key-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    config::ConfigFile = savedConfigFile_;
    fs::remove_all(dir_);
  }
  fs::path dir_;
  testing_host::LogCapture log_;
  const std::string savedConfigFile_ = config::ConfigFile;  // tests may point it into dir_
};

TEST_F(SessionKeyTest, MadeOnceAsA0600FileThenReused) {
  std::string path = (dir_ / "tarnvel-session.key").string();
  std::string first = gate::LoadSessionKey(path);
  EXPECT_EQ(first.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(path), 32u);
  EXPECT_EQ(gate::LoadSessionKey(path), first);
  EXPECT_NE(gate::LoadSessionKey((dir_ / "other.key").string()), first);  // random, not a constant
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(SessionKeyTest, AShortFileIsKeptAndAKeyForThisRunUsed) {
  std::string path = (dir_ / "tarnvel-session.key").string();
  std::ofstream(path) << "short";
  std::string key = gate::LoadSessionKey(path);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(log_.Text().find("too short"), std::string::npos);
  std::ifstream in(path);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "short");
  // A folder that does not exist: no file, still a key.
  log_.Clear();
  EXPECT_EQ(gate::LoadSessionKey((dir_ / "none" / "k").string()).size(), 32u);
}

TEST_F(SessionKeyTest, AFileOpenToOthersIsNarrowed) {
  std::string path = (dir_ / "tarnvel-session.key").string();
  std::string key = gate::LoadSessionKey(path);
  fs::permissions(path, fs::perms(0644));
  EXPECT_EQ(gate::LoadSessionKey(path), key);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_NE(log_.Text().find("Narrowed the mode of " + path), std::string::npos) << log_.Text();
}

// Only a regular file is read as the key (a link to one is followed); any
// other (a named pipe, a device, a link to nothing, a file far too large for
// a key) gives a key for this run only, logged, and stays as it is.
TEST_F(SessionKeyTest, OnlyARegularFileIsReadAsTheKey) {
  const fs::path path = dir_ / "tarnvel-session.key";
  std::vector<testing_host::SpecialFile> cases = testing_host::SpecialFiles();
  cases.push_back({"too large", [](const fs::path& p, const fs::path&) { std::ofstream(p) << std::string(5000, 'k'); },
                   "is larger than 4 KiB",
                   [](const fs::path& p, const fs::path&) { EXPECT_EQ(fs::file_size(p), 5000u); }});
  for (const testing_host::SpecialFile& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_.Clear();
    c.make(path, dir_);
    std::string key = gate::LoadSessionKey(path.string());
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(log_.Text().find(path.string() + ": " + c.reason + "; using a key for this run only"), std::string::npos)
        << log_.Text();
    c.unchanged(path, dir_);
  }
  // A link to a regular key file: the key it leads to.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  std::ofstream(dir_ / "real.key") << std::string(32, 'r');
  fs::create_symlink("real.key", path);
  EXPECT_EQ(gate::LoadSessionKey(path.string()), std::string(32, 'r'));
  EXPECT_TRUE(fs::is_symlink(path));
}

// Logout's new key counts only once it is in the file: one that cannot be
// written leaves the old key, in the file and in memory, and says why.
TEST_F(SessionKeyTest, ANewKeyThatCannotBeSavedChangesNothing) {
  config::ConfigFile = (dir_ / "tarnvel.json").string();
  const fs::path path = dir_ / "tarnvel-session.key";
  ASSERT_TRUE(gate::RotateSessionKey());
  const std::string key = gate::SessionKey();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(ReadKey(path), key);

  std::ofstream(dir_ / "blocked") << "a file where a folder should be";
  config::ConfigFile = (dir_ / "blocked" / "tarnvel.json").string();
  std::string err = testing_support::ReasonOf(gate::RotateSessionKey());
  EXPECT_NE(err.find("not a directory"), std::string::npos) << err;
  EXPECT_NE(log_.Text().find(err), std::string::npos) << log_.Text();
  EXPECT_EQ(gate::SessionKey(), key);

  config::ConfigFile = (dir_ / "tarnvel.json").string();
  EXPECT_EQ(ReadKey(path), key);
  ASSERT_TRUE(gate::RotateSessionKey());
  EXPECT_NE(gate::SessionKey(), key);
  EXPECT_EQ(ReadKey(path), gate::SessionKey());
}

// The check that needs only a request's header: a live login of the account
// the file holds now, and nothing else.
TEST_F(SessionKeyTest, AdministratorSessionFromTheHeaderAlone) {
  config::ConfigFile = (dir_ / "tarnvel.json").string();
  auto store = [](const std::string& user, const std::string& hash) {
    config::Config c;
    c.Username = user;
    c.Password = hash;
    ASSERT_EQ(testing_support::ReasonOf(c.Save()), "");
  };
  auto cookie = [](const std::string& user, const std::string& hash, int64_t ago) {
    return *gate::EncodeSessionValue(gate::SessionKey(), hash, {{"Auth", gate::AuthValue({user, true, true})}},
                                      std::time(nullptr) - ago, 600);
  };
  auto request = [](const std::string& value) {
    lib::http::Request r;
    if (!value.empty()) r.header.Add("Cookie", "user-session=" + value);
    return r;
  };
  const std::string other = kHash.substr(0, 59) + "x";
  store("admin", kHash);
  EXPECT_TRUE(gate::HasAdministratorSession(request(cookie("admin", kHash, 5))));
  EXPECT_FALSE(gate::HasAdministratorSession(request("")));
  EXPECT_FALSE(gate::HasAdministratorSession(request(cookie("mallory", kHash, 5))));
  EXPECT_FALSE(gate::HasAdministratorSession(request(cookie("admin", kHash, 700))));
  EXPECT_FALSE(gate::HasAdministratorSession(request(cookie("admin", other, 5))));
  store("admin", other);
  EXPECT_FALSE(gate::HasAdministratorSession(request(cookie("admin", kHash, 5))));
  EXPECT_TRUE(gate::HasAdministratorSession(request(cookie("admin", other, 5))));
  std::ofstream(config::ConfigFile) << "{not json";
  EXPECT_FALSE(gate::HasAdministratorSession(request(cookie("admin", other, 5))));
}

TEST(Password, HashesAsBcrypt2aCost10AndChecks) {
  auto hash = gate::HashPassword("Secret pw");
  ASSERT_TRUE(hash) << hash.error().reason;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(hash->starts_with("$2a$10$"));
  EXPECT_NE(*hash, *gate::HashPassword("Secret pw"));  // fresh salt
  EXPECT_TRUE(gate::CheckPassword(*hash, "Secret pw"));
  for (const char* wrong : {"secret pw", "Secret pw ", "", "Secret"}) {
    EXPECT_FALSE(gate::CheckPassword(*hash, wrong)) << wrong;
  }
  for (const char* badHash : {"", "plain", "$2a$10$short", "$1$abc$def"}) {
    EXPECT_FALSE(gate::CheckPassword(badHash, "Secret pw")) << badHash;
  }
  // Only the first 72 bytes count; a NUL byte is refused rather than cut at.
  std::string long72(72, 'a');
  auto longHash = gate::HashPassword(long72 + "tail");
  ASSERT_TRUE(longHash);
  EXPECT_TRUE(gate::CheckPassword(*longHash, long72 + "other"));
  EXPECT_FALSE(gate::HashPassword(std::string("ab\0cd", 5)));
  EXPECT_FALSE(gate::CheckPassword(*hash, std::string("Secret pw\0x", 11)));
}

TEST(Password, AcceptsOtherBcryptVersions) {
  // The same hash written with the 2b and 2y prefixes.
  auto h = gate::HashPassword("password");
  ASSERT_TRUE(h);
  std::string as2b = "$2b$" + h->substr(4), as2y = "$2y$" + h->substr(4);
  EXPECT_TRUE(gate::CheckPassword(as2b, "password"));
  EXPECT_TRUE(gate::CheckPassword(as2y, "password"));
}

}  // namespace

namespace {

// A request's session read before its body (the upload limit is chosen from
// the header) and a password changed while the body arrives: the guard
// checks the cookie against the password the file holds when it runs.
TEST_F(SessionKeyTest, TheGuardChecksThePasswordOfItsOwnTime) {
  config::ConfigFile = (dir_ / "tarnvel.json").string();
  auto store = [](const std::string& hash) {
    config::Config c;
    c.Username = "admin";
    c.Password = hash;
    ASSERT_EQ(testing_support::ReasonOf(c.Save()), "");
  };
  store(kHash);
  lib::http::Request r;
  r.method = "POST";
  r.path = r.target = "/server/restore";
  r.header.Add("Cookie", "user-session=" + *gate::EncodeSessionValue(gate::SessionKey(), kHash,
                                                                      {{"Auth", gate::AuthValue({"admin", true, true})}},
                                                                      std::time(nullptr) - 5, 600));
  ASSERT_TRUE(gate::GetAuth(r).IsAuth);  // as the body limit reads it, from the header
  store(kHash.substr(0, 59) + "x");        // the password changes meanwhile
  bool ran = false;
  lib::http::ResponseWriter w;
  gate::Protect([&](lib::http::ResponseWriter&, lib::http::Request&) { ran = true; })(w, r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.status(), 303);
  EXPECT_EQ(w.header().Get("Location"), "/login");
}

}  // namespace
