#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "config/settings.h"
#include "lib/json/writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/reason.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;

using testing_support::ReadFile;
using testing_support::ReasonOf;
using testing_support::WriteFile;

// A private folder for the configuration file, and the log captured.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs that run side by side, the test name the tests within
    // one. Ids are reused, so a folder left by a run that died may already carry this name and is
    // cleared first.
    dir_ = fs::temp_directory_path() /
           ("tarnvel-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "tarnvel.json";
    // A process-wide path that the store looks up when called, so it must be set before the first
    // call. Setting it for each test also undoes the change made by the test of failing saves.
    config::ConfigFile = file_.string();
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }
  std::string Log() const { return log_.Text(); }

  fs::path dir_, file_;
  testing_host::LogCapture log_;
};

// Must agree with testdata/config_golden.json: a value changed here needs the same change there.
// User name and password are both set, since a file with only one of them is refused.
config::Config GoldenRecord() {
  config::Config c;
  c.Username = "admin";
  c.Password = "$2a$10$hash";
  c.LogLevel = -3;
  c.NetworkCIDR = "10.6.0.0/24";
  c.HttpListen = "0.0.0.0:8000";
  c.WgInterface = "wg0";
  c.WgSelf.ID = "cn0g2bd2vbqg00000010";
  c.WgSelf.Name = "Home <main> & \"lab\"";
  c.WgSelf.Enabled = true;
  c.WgSelf.WgInterface = "wg0";
  c.WgSelf.FQDN = "vpn.example.org";
  c.WgSelf.DNS = "1.1.1.1";
  c.WgSelf.Address = "10.6.0.1/24";
  c.WgSelf.ListenPort = "51820";
  c.WgSelf.AllowedIPs = "10.6.0.0/24";
  // Gathers the bytes an encoder has to treat with care: line ends, a tab, a backslash, U+2028 and
  // U+2029, a control byte, a two-byte letter, and \xFF, which is not valid UTF-8. An invalid byte
  // does not survive a read, so tests that need a full round trip put another PostUp in its place.
  c.WgSelf.PostUp =
      "sysctl -w a=1 && echo\r\nline\ttwo \\ \xE2\x80\xA8\xE2\x80\xA9 \xFF \xC3\xA9 \x01";
  c.WgSelf.PersistentKeepalive = "0";
  config::WgPeer p;
  p.ID = "cn0g2bd2vbqg00000020";
  p.Name = "phone";
  p.WgInterface = "wg0";
  p.Address = "10.6.0.2/32";
  p.ListenPort = "51820";
  p.PersistentKeepalive = "25";
  c.WgPeers.push_back(p);
  c.WgPeersNull = false;
  return c;
}

TEST_F(ConfigFileTest, SaveWritesTheGoldenFileByteForByte) {
  ASSERT_EQ(ReasonOf(GoldenRecord().Save()), "");
  std::string golden = ReadFile(fs::path(TARNVEL_SOURCE_DIR) / "tests/unit/testdata/config_golden.json");
  EXPECT_EQ(ReadFile(file_), golden);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The settings added to the file later are in it only when set: a file
// without them reads and writes back byte for byte, and one with each keeps it
// in its place (the HTTPS address after HttpListen, the metrics token's hash
// after AutoStart).
TEST_F(ConfigFileTest, LaterSettingsAreWrittenOnlyWhenSet) {
  config::Config record = GoldenRecord();
  record.WgSelf.PostUp = "sysctl -w a=1";  // text that reads back as it was written
  const std::string golden = config::Encode(record);
  struct Key {
    const char* name;
    std::string after;  // the line it follows
    std::string value;
    std::string config::Config::*field;
  } keys[] = {
      {"HttpsListen", "  \"HttpListen\": \"0.0.0.0:8000\",\n", "0.0.0.0:8443", &config::Config::HttpsListen},
      {"MetricsTokenHash", "  \"AutoStart\": false,\n", std::string(64, 'a'), &config::Config::MetricsTokenHash},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(golden.find(k.after), std::string::npos);
    std::string withKey = golden;
    withKey.insert(withKey.find(k.after) + k.after.size(),
                   "  \"" + std::string(k.name) + "\": \"" + k.value + "\",\n");
    struct Case {
      const char* what;
      std::string text;
      std::string value;
    } cases[] = {{"without", golden, ""}, {"with", withKey, k.value}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::string err;
      config::Config read = config::Decode(c.text, &err);
      EXPECT_EQ(err, "");
      EXPECT_EQ(read.*k.field, c.value);
      EXPECT_EQ(config::Encode(read), c.text);
    }
    config::Config turnedOff = config::Decode(withKey, nullptr);
    (turnedOff.*k.field).clear();
    EXPECT_EQ(config::Encode(turnedOff), golden);
  }
}

// The second factor's keys are in the file only when set, after the
// password: a file without them reads and writes back byte for byte.
TEST_F(ConfigFileTest, SecondFactorKeysAreWrittenOnlyWhenSet) {
  config::Config record = GoldenRecord();
  record.WgSelf.PostUp = "sysctl -w a=1";
  const std::string golden = config::Encode(record);
  const std::string password = "  \"Password\": \"" + record.Password + "\",\n";
  std::string withTotp = golden;
  withTotp.insert(withTotp.find(password) + password.size(),
                  "  \"TotpSecret\": \"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP\",\n  \"TotpLastStep\": \"56789012\",\n"
                  "  \"TotpRecovery\": \"ab12,cd34\",\n");
  std::string err;
  EXPECT_EQ(config::Encode(config::Decode(golden, &err)), golden);
  config::Config read = config::Decode(withTotp, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(read.TotpSecret, "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
  EXPECT_EQ(read.TotpLastStep, "56789012");
  EXPECT_EQ(read.TotpRecovery, "ab12,cd34");
  EXPECT_EQ(config::Encode(read), withTotp);
  config::DropSecondFactor(read);
  EXPECT_EQ(config::Encode(read), golden);
}

// A restore of a file without a second factor over one with it keeps the
// board's second factor; a file with its own replaces it, byte for byte.
TEST_F(ConfigFileTest, ARestoreWithoutTheSecondFactorKeepsTheBoards) {
  config::Config board = GoldenRecord();
  board.WgSelf.PostUp = "sysctl -w a=1";
  board.TotpSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  board.TotpLastStep = "100";
  board.TotpRecovery = "ab12";
  config::Config backup = board;
  config::DropSecondFactor(backup);
  backup.WgSelf.Name = "restored";
  config::Config other = board;
  other.TotpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  other.TotpRecovery.clear();
  struct Case {
    const char* what;
    config::Config uploaded;
    bool kept;
    std::string secret;
  } cases[] = {{"without", backup, true, board.TotpSecret}, {"with its own", other, false, other.TotpSecret}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ReasonOf(board.Save()), "");
    auto restored = config::RestoreConfig(config::Encode(c.uploaded));
    ASSERT_TRUE(restored) << restored.error().reason;
    EXPECT_EQ(restored->keptSecondFactor, c.kept);
    config::Config now = config::Decode(ReadFile(file_), nullptr);
    EXPECT_EQ(now.TotpSecret, c.secret);
    EXPECT_EQ(now.WgSelf.Name, c.uploaded.WgSelf.Name);
    if (c.kept) {
      EXPECT_EQ(now.TotpRecovery, "ab12");
    } else {
      EXPECT_EQ(ReadFile(file_), config::Encode(c.uploaded));
    }
  }
}

// The IPv6 client network is in the file only when set: a file without it
// reads and writes back byte for byte, one with it keeps it after NetworkCIDR,
// and turning it off gives the IPv4-only bytes again.
TEST_F(ConfigFileTest, NetworkCIDR6IsWrittenOnlyWhenSet) {
  config::Config record = GoldenRecord();
  record.WgSelf.PostUp = "sysctl -w a=1";  // text that reads back as it was written
  const std::string golden = config::Encode(record);
  const std::string network = "  \"NetworkCIDR\": \"10.6.0.0/24\",\n";
  const std::string line6 = "  \"NetworkCIDR6\": \"fd12:3456:789a::/64\",\n";
  std::string with6 = golden;
  with6.insert(with6.find(network) + network.size(), line6);
  std::string withBoth = with6;
  const std::string listen = "  \"HttpListen\": \"0.0.0.0:8000\",\n";
  withBoth.insert(withBoth.find(listen) + listen.size(), "  \"HttpsListen\": \"0.0.0.0:8443\",\n");
  struct Case {
    const char* what;
    std::string text;
    std::string network6;
  } cases[] = {{"without", golden, ""},
               {"with", with6, "fd12:3456:789a::/64"},
               {"with HTTPS too", withBoth, "fd12:3456:789a::/64"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    config::Config read = config::Decode(c.text, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(read.NetworkCIDR6, c.network6);
    EXPECT_EQ(config::Encode(read), c.text);
  }
  config::Config turnedOff = config::Decode(with6, nullptr);
  turnedOff.NetworkCIDR6.clear();
  EXPECT_EQ(config::Encode(turnedOff), golden);
}

// The IPv6 masquerade is in the file only when turned off, after the IPv6
// client network; turned on again, the file is as it was.
TEST_F(ConfigFileTest, Masquerade6IsWrittenOnlyWhenOff) {
  config::Config record = GoldenRecord();
  record.WgSelf.PostUp = "sysctl -w a=1";
  record.NetworkCIDR6 = "2001:db8:7::/64";
  const std::string on = config::Encode(record);
  const std::string line6 = "  \"NetworkCIDR6\": \"2001:db8:7::/64\",\n";
  std::string off = on;
  off.insert(off.find(line6) + line6.size(), "  \"Masquerade6\": \"off\",\n");
  for (auto [text, want] : {std::pair{on, ""}, {off, "off"}}) {
    std::string err;
    config::Config read = config::Decode(text, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(read.Masquerade6, want);
    EXPECT_EQ(config::Encode(read), text);
  }
  config::Config again = config::Decode(off, nullptr);
  again.Masquerade6.clear();
  EXPECT_EQ(config::Encode(again), on);
}

// The text is written straight from the records: it is what the JSON writer
// gives of the same document, for every kind of record the file holds (bytes
// of invalid UTF-8, which do not read back as they were, are in the golden file).
TEST_F(ConfigFileTest, EncodeLaysOutTheFileAsTheJsonWriterDoes) {
  auto withPeers = [](int n, bool null) {
    config::Config c = GoldenRecord();
    c.WgSelf.PostUp = "sysctl -w a=1 && echo\r\nline\ttwo \\ \xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9 \x01";
    c.WgPeers.resize(static_cast<size_t>(n), c.WgPeers.empty() ? config::WgPeer{} : c.WgPeers[0]);
    c.WgPeersNull = null;
    return c;
  };
  config::Config odd = withPeers(3, false);
  odd.HttpsListen = "0.0.0.0:8443";
  odd.MetricsTokenHash = std::string(64, 'c');
  odd.WgPeers[1].Expires = "2030-01-01";
  odd.WgPeers[2].Reach = "custom";
  odd.WgPeers[2].Quota = "1.5 GiB";
  odd.WgPeers[2].QuotaPeriod = "month";
  odd.WgPeers[2].QuotaResetDay = "28";
  odd.WgPeers[2].RateDown = "5";
  odd.WgPeers[1].RateUp = "2.5";
  odd.WgPeers[2].Name = "<b>&\"\x7f\x1f \xF0\x9F\x98\x80 \xE2\x80\xA9";
  odd.LogLevel = INT32_MIN;
  struct Case {
    const char* what;
    config::Config record;
  } cases[] = {{"one peer", withPeers(1, false)}, {"no list", withPeers(0, true)}, {"empty list", withPeers(0, false)},
               {"odd values", odd}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = config::Encode(c.record);
    boost::json::value doc = boost::json::parse(text);
    EXPECT_EQ(text, lib::json::Write(doc, {.indent = "  "}).value_or("not written"));
    EXPECT_EQ(config::Decode(text, nullptr), c.record);
  }
}

// A peer's speed limits are in the file only when set, after its other keys:
// a file without them reads and writes back byte for byte.
TEST_F(ConfigFileTest, SpeedLimitsAreWrittenOnlyWhenSet) {
  config::Config record = GoldenRecord();
  record.WgSelf.PostUp = "sysctl -w a=1";
  record.WgPeers.resize(1);
  const std::string without = config::Encode(record);
  EXPECT_EQ(without.find("Rate"), std::string::npos);
  EXPECT_EQ(config::Encode(config::Decode(without, nullptr)), without);
  record.WgPeers[0].RateDown = "5";
  record.WgPeers[0].RateUp = "0.5";
  std::string with = config::Encode(record);
  EXPECT_NE(with.find("\"PersistentKeepalive\": \"" + record.WgPeers[0].PersistentKeepalive +
                      "\",\n      \"RateDown\": \"5\",\n      \"RateUp\": \"0.5\"\n    }"),
            std::string::npos)
      << with;
  EXPECT_EQ(config::Decode(with, nullptr), record);
  record.WgPeers[0].RateDown.clear();
  EXPECT_EQ(config::Encode(record).find("RateDown"), std::string::npos);
}

TEST_F(ConfigFileTest, EscapedTextReadsBackUnchanged) {
  config::Config c = GoldenRecord();
  c.WgSelf.PostUp = "a && b <x> \xE2\x80\xA8 \"q\" \\ \t\r\n\x1f ünï";
  ASSERT_EQ(ReasonOf(c.Save()), "");
  config::Config back = *config::GetConfig().value();
  EXPECT_EQ(back, c);
  EXPECT_EQ(Log(), "");
}

TEST_F(ConfigFileTest, InvalidUtf8ReadsAsReplacementCharacter) {
  WriteFile(file_, "{\"Password\": \"h\", \"Username\": \"a\xFF" "b\"}");
  EXPECT_EQ(config::GetConfig().value()->Username, "a\xEF\xBF\xBD" "b");
}

TEST_F(ConfigFileTest, FirstStartCreatesTheDefaults) {
  config::Config c = *config::GetConfig().value();
  EXPECT_NE(Log().find("Creating new config"), std::string::npos);
  EXPECT_EQ(c.LogLevel, 1);
  EXPECT_EQ(c.NetworkCIDR, "192.168.99.0/24");
  EXPECT_EQ(c.HttpListen, "0.0.0.0:8000");
  EXPECT_EQ(c.WgInterface, "wg0");
  EXPECT_TRUE(c.AutoStart);
  EXPECT_EQ(c.WgSelf.ID.size(), 20u);
  EXPECT_EQ(c.WgSelf.PrivateKey.size(), 44u);
  EXPECT_EQ(c.WgSelf.ListenPort, "51820");
  EXPECT_EQ(c.WgSelf.PersistentKeepalive, "0");
  std::string text = ReadFile(file_);
  EXPECT_NE(text.find("\"WgPeers\": []\n}"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(*config::GetConfig().value(), c);  // the second read creates nothing new
}

config::WgPeer Peer(const std::string& id, const std::string& name) {
  config::WgPeer p;
  p.ID = id;
  p.Name = name;
  return p;
}

// A peer added to the file as one update, as the peer page adds one; the
// error text, empty on success.
std::string AddPeer(const config::WgPeer& peer) {
  auto saved = config::UpdateConfig([&](config::Config& c) -> lib::Result<void> {
    c.WgPeersNull = false;
    c.WgPeers.push_back(peer);
    return {};
  });
  return ReasonOf(saved);
}

// The decoder reads what it can of a damaged text (the fields it could read
// are set); the file operations refuse such a file with its path and the
// reason, and never write it.
TEST_F(ConfigFileTest, DamagedFilesAreRefusedAndNeverWritten) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // "" when the file is sound
    std::function<void(const config::Config&)> check;
  } cases[] = {
      {"empty object", "{}", "",
       [](const config::Config& c) {
         EXPECT_EQ(c, config::Config{});
         EXPECT_TRUE(c.WgPeersNull);
       }},
      {"syntax error", "{\"Username\": \"admin\", ", "incomplete JSON at byte 22 of 22", nullptr},
      {"truncated", R"({"Username":"admin","WgPeers":[{"ID":"a")", "incomplete JSON at byte 40 of 40", nullptr},
      {"empty file", "", "incomplete JSON at byte 0 of 0", nullptr},
      {"null", "null", "cannot unmarshal null", nullptr},
      {"not an object", "[1,2]", "cannot unmarshal array", nullptr},
      {"wrong-typed key", R"({"Username":"admin","AutoStart":"yes","LogLevel":2,"WgSelf":{"Enabled":1,"Name":"srv"}})",
       "Config.AutoStart of type bool",
       [](const config::Config& c) {
         EXPECT_EQ(c.Username, "admin");
         EXPECT_FALSE(c.AutoStart);
         EXPECT_EQ(c.LogLevel, 2);
         EXPECT_FALSE(c.WgSelf.Enabled);
         EXPECT_EQ(c.WgSelf.Name, "srv");
       }},
      {"listen address of the wrong type", R"({"HttpListen":8000})", "Config.HttpListen of type string",
       nullptr},
      {"fraction for an integer", R"({"LogLevel":1.5,"Username":"x"})", "number 1.5",
       [](const config::Config& c) {
         EXPECT_EQ(c.LogLevel, 0);
         EXPECT_EQ(c.Username, "x");
       }},
      {"other letter case", R"({"username":"admin","PASSWORD":"h","AUTOSTART":true,"wgself":{"id":"abc"},"wgpeers":[{"name":"p"}]})",
       "",
       [](const config::Config& c) {
         EXPECT_EQ(c.Username, "admin");
         EXPECT_TRUE(c.AutoStart);
         EXPECT_EQ(c.WgSelf.ID, "abc");
         ASSERT_EQ(c.WgPeers.size(), 1u);
         EXPECT_EQ(c.WgPeers[0].Name, "p");
       }},
      {"exact key wins over folded", R"({"username":"low","Username":"exact","Password":"h"})", "",
       [](const config::Config& c) { EXPECT_EQ(c.Username, "exact"); }},
      {"nulls and unknown keys", R"({"Username":null,"WgPeers":null,"Other":{"x":[1]}})", "",
       [](const config::Config& c) {
         EXPECT_EQ(c.Username, "");
         EXPECT_TRUE(c.WgPeers.empty());
         EXPECT_TRUE(c.WgPeersNull);
       }},
      // Which of the two counts would be a guess: the second empties the hash.
      {"duplicate key", R"({"Username":"admin","Password":"$2a$10$h","Password":""})",
       "json: duplicate key \"Password\" in one object", nullptr},
      {"duplicate key in a peer", R"({"WgPeers":[{"ID":"a","Name":"p","ID":"b"}]})",
       "json: duplicate key \"ID\" in one object", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file_, c.text);
    log_.Clear();
    std::string decodeErr;
    config::Config decoded = config::Decode(c.text, &decodeErr);
    if (c.check) c.check(decoded);
    bool sound = decodeErr.empty();
    EXPECT_EQ(sound, *c.reason == 0) << decodeErr;
    EXPECT_NE(decodeErr.find(c.reason), std::string::npos) << decodeErr;
    auto got = config::GetConfig();
    auto read = config::ReadConfig();
    auto updated = config::UpdateConfig([](config::Config& r) -> lib::Result<void> {
      r.Version = "touched";
      return {};
    });
    if (sound) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(**got, decoded);
      EXPECT_EQ(**read, **got);
      EXPECT_TRUE(updated.has_value());
      continue;
    }
    for (const auto* e : {&got, &read, &updated}) {
      ASSERT_FALSE(e->has_value());
      EXPECT_NE(e->error().reason.find(file_.string()), std::string::npos) << e->error().reason;
      EXPECT_NE(e->error().reason.find(decodeErr), std::string::npos) << e->error().reason;
    }
    EXPECT_EQ(ReadFile(file_), c.text);
    EXPECT_NE(Log().find("Unmarshalling error"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Creating new config"), std::string::npos) << Log();
  }
}

// Half an account would reopen the first-run setup to anyone on the network:
// such a file is damaged, refused by every reader and never written.
TEST_F(ConfigFileTest, HalfAnAccountIsRefusedAndNeverWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Username":"admin","Password":""})", "the account has a user name but no password hash"},
      {R"({"Username":"admin"})", "the account has a user name but no password hash"},
      {R"({"Password":"$2a$10$h"})", "the account has a password hash but no user name"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    WriteFile(file_, text);
    auto got = config::GetConfig();
    auto read = config::ReadConfig();
    auto updated = config::UpdateConfig([](config::Config& c) -> lib::Result<void> {
      c.Username = "evil";
      c.Password = "$2a$10$evil";
      return {};
    });
    for (const auto* e : {&got, &read, &updated}) {
      ASSERT_FALSE(e->has_value());
      EXPECT_EQ(e->error().reason, file_.string() + ": " + reason);
    }
    EXPECT_EQ(ReadFile(file_), text);
    EXPECT_EQ(Log().find("Creating new config"), std::string::npos) << Log();
  }
}

// A file past kMaxConfigBytes is not read at all; a change that would make
// one is refused and the file stays as it was.
TEST_F(ConfigFileTest, TheFileIsBoundedWhenReadAndWhenWritten) {
  auto padded = [](size_t size) {
    std::string head = R"({"Username":"a","Password":"h","GUID":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  WriteFile(file_, padded(config::kMaxConfigBytes + 1));
  auto over = config::GetConfig();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().reason, file_.string() + ": is larger than 16 MiB");

  const std::string atLimit = padded(config::kMaxConfigBytes - 3000);
  WriteFile(file_, atLimit);
  ASSERT_TRUE(config::GetConfig().has_value());
  std::string err = AddPeer(Peer("one", std::string(4000, 'n')));
  EXPECT_EQ(err, "write " + file_.string() + ": the file would be larger than 16 MiB");
  EXPECT_EQ(ReadFile(file_), atLimit);
  EXPECT_EQ(ReasonOf(config::Config{}.Save()), "");  // a small record is still written
}

// Overlapping read-change-saves from many threads: every change lands.
TEST_F(ConfigFileTest, OverlappingUpdatesAllLand) {
  WriteFile(file_, R"({"Username":"a","Password":"h","WgPeers":[]})");
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(AddPeer(Peer(id, "p")), "");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(config::GetConfig().value()->WgPeers.size(), size_t{kThreads * kEach});
}

TEST_F(ConfigFileTest, ARefusedChangeWritesNothing) {
  WriteFile(file_, R"({"Username":"a","Password":"h"})");
  auto r = config::UpdateConfig([](config::Config& c) -> lib::Result<void> {
    c.Username = "changed";
    return lib::Fail("no");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().reason, "no");
  EXPECT_EQ(ReadFile(file_), R"({"Username":"a","Password":"h"})");
}

// Start-up housekeeping: leftovers of an interrupted save go, the file is
// narrowed to its owner, and other files stay.
TEST_F(ConfigFileTest, SecureConfigFilesRemovesLeftoversAndNarrowsTheMode) {
  WriteFile(file_, "{}");
  fs::permissions(file_, fs::perms(0644));
  // Six characters after ".tmp-" mark a leftover of this file. The next two names each miss one
  // condition: "keep" has four characters, and "other" is not the configuration file's name.
  WriteFile(dir_ / "tarnvel.json.tmp-a1B2c3", "{\"Password\":\"$2a$10$secret\"}");
  WriteFile(dir_ / "tarnvel.json.tmp-keep", "not ours: the wrong length");
  WriteFile(dir_ / "other.tmp-a1B2c3", "not ours");
  config::SecureConfigFiles();
  EXPECT_FALSE(fs::exists(dir_ / "tarnvel.json.tmp-a1B2c3"));
  EXPECT_TRUE(fs::exists(dir_ / "tarnvel.json.tmp-keep"));
  EXPECT_TRUE(fs::exists(dir_ / "other.tmp-a1B2c3"));
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0600));
  EXPECT_NE(Log().find("tarnvel.json.tmp-a1B2c3"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Narrowed the mode of " + file_.string()), std::string::npos) << Log();
}

TEST_F(ConfigFileTest, NullPeerListStaysNullUntilAPeerIsAdded) {
  WriteFile(file_, R"({"Username":"a","Password":"h"})");
  config::Config c = *config::GetConfig().value();
  ASSERT_EQ(ReasonOf(c.Save()), "");
  EXPECT_NE(ReadFile(file_).find("\"WgPeers\": null\n}"), std::string::npos);
  ASSERT_EQ(AddPeer(Peer("one", "")), "");
  auto removed = config::UpdateConfig([](config::Config& now) -> lib::Result<void> {
    now.WgPeers.clear();
    return {};
  });
  ASSERT_TRUE(removed.has_value());
  EXPECT_NE(ReadFile(file_).find("\"WgPeers\": []\n}"), std::string::npos);
}

TEST_F(ConfigFileTest, ReadConfigOfAMissingFileCreatesNothing) {
  EXPECT_EQ(*config::ReadConfig().value(), config::Config{});
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(Log(), "");
}

TEST_F(ConfigFileTest, AnUnreadableFileIsNeverReplacedByDefaults) {
  fs::create_directory(file_);  // present, but reading it fails
  auto c = config::GetConfig();
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().reason.find(file_.string()), std::string::npos) << c.error().reason;
  EXPECT_NE(c.error().reason.find("is a directory"), std::string::npos) << c.error().reason;
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_EQ(Log().find("Creating new config"), std::string::npos);
  EXPECT_NE(Log().find("tarnvel.json"), std::string::npos);
}

TEST_F(ConfigFileTest, SaveKeepsTheOwnersModeOnlyAndReportsFailures) {
  WriteFile(file_, "{}");
  fs::permissions(file_, fs::perms(0640));
  ASSERT_EQ(ReasonOf(config::Config{}.Save()), "");
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0600));  // it holds secrets

  config::ConfigFile = (dir_ / "missing-folder" / "tarnvel.json").string();
  std::string err = ReasonOf(config::Config{}.Save());
  EXPECT_NE(err, "");
  EXPECT_NE(Log().find(err), std::string::npos);
}

TEST_F(ConfigFileTest, GetPeerFindsAStoredPeerOrMakesANewOne) {
  WriteFile(file_, "{}");
  config::Config c = *config::GetConfig().value();
  c.WgPeers = {Peer("a", "A"), Peer("b", "B2"), Peer("c", "C")};

  EXPECT_EQ(c.GetPeer("b")->Name, "B2");
  for (const std::string id : {"", "B", "zzz"}) {
    auto fresh = c.GetPeer(id);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->ID.size(), 20u) << id;
    EXPECT_EQ(fresh->ListenPort, "51820");
    EXPECT_NE(fresh->ID, c.GetPeer(id)->ID);
  }
  EXPECT_EQ(c.WgPeers.size(), 3u);
}

TEST_F(ConfigFileTest, ConcurrentSavesNeverShowHalfAFile) {
  constexpr int kWriters = 6, kSaves = 40, kReaders = 3;
  std::vector<std::string> texts;
  for (int w = 0; w < kWriters; ++w) {
    config::Config c = GoldenRecord();
    c.Username = "writer" + std::to_string(w);
    c.WgSelf.PostUp = "a && b";
    for (int i = 0; i < w * 20; ++i) c.WgPeers.push_back(Peer(std::to_string(i), "peer"));
    texts.push_back(config::Encode(c));
  }
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        std::string text = ReadFile(file_);
        if (text.empty()) continue;  // before the first save
        ++reads;
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) ++bad;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      config::Config c = config::Decode(texts[w], nullptr);
      for (int i = 0; i < kSaves; ++i) EXPECT_EQ(ReasonOf(c.Save()), "");
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_NE(std::find(texts.begin(), texts.end(), ReadFile(file_)), texts.end());
  size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir_)) leftovers += e.path() != file_;
  EXPECT_EQ(leftovers, 0u);
}

}  // namespace

namespace {

// Rewrites the file in place (same inode, same size), as an editor that
// truncates and writes would.
void RewriteInPlace(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

TEST_F(ConfigFileTest, EveryChangeOfTheFileShowsAtTheNextRead) {
  WriteFile(file_, R"({"Password": "h", "Username": "alice"})");
  // Old enough to be remembered between reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(config::GetConfig().value()->Username, "alice");
  config::Config mine = *config::GetConfig().value();
  mine.Username = "changed in memory only";
  EXPECT_EQ(config::GetConfig().value()->Username, "alice");

  RewriteInPlace(file_, R"({"Password": "h", "Username": "bobby"})");  // same size, same inode
  EXPECT_EQ(config::GetConfig().value()->Username, "bobby");
  RewriteInPlace(file_, R"({"Password": "h", "Username": "carol"})");  // again within the same moment
  EXPECT_EQ(config::GetConfig().value()->Username, "carol");

  ASSERT_TRUE(config::UpdateConfig([](config::Config& c) -> lib::Result<void> {
                c.Username = "dave";
                return {};
              }).has_value());
  EXPECT_EQ(config::GetConfig().value()->Username, "dave");

  RewriteInPlace(file_, "{");  // damaged: the error, never the remembered record
  EXPECT_FALSE(config::GetConfig().has_value());
  fs::remove(file_);
  EXPECT_EQ(*config::ReadConfig().value(), config::Config{});
}

// A save publishes the record it wrote: the reads after it give that very
// record, decoding nothing, and the parts read alone come from it; a file put
// in its place from outside has another identity and is read.
TEST_F(ConfigFileTest, ASavePublishesTheRecordItWrote) {
  WriteFile(file_, R"({"Username":"a","Password":"h","WgPeers":[]})");
  // Changed from outside just now: decoded on every read while the change is
  // this recent, since a second edit in place could keep its stamp.
  auto outside = config::GetConfig().value();
  EXPECT_NE(config::GetConfig().value(), outside);

  auto saved = config::UpdateConfig([](config::Config& c) -> lib::Result<void> {
                 c.HttpsListen = "0.0.0.0:8443";
                 c.MetricsTokenHash = std::string(64, 'b');
                 c.WgPeers.push_back(Peer("one", "n"));
                 c.WgPeersNull = false;
                 return {};
               }).value();
  EXPECT_EQ(config::GetConfig().value(), saved);  // the same record: nothing decoded
  EXPECT_EQ(config::ReadConfig().value(), saved);
  EXPECT_EQ(config::ReadHttpsListen().value(), "0.0.0.0:8443");
  EXPECT_EQ(config::ReadMetricsTokenHash().value(), std::string(64, 'b'));
  EXPECT_EQ(config::ReadAccount().value().Username, "a");
  EXPECT_EQ(*saved, config::Decode(ReadFile(file_), nullptr));  // and what the file holds

  config::Config edited = *saved;
  edited.HttpsListen = "0.0.0.0:8444";  // the same size
  ASSERT_TRUE(WriteFile((dir_ / "outside").string(), config::Encode(edited)));
  fs::rename(dir_ / "outside", file_);
  EXPECT_EQ(config::ReadHttpsListen().value(), "0.0.0.0:8444");
  auto after = config::GetConfig().value();
  EXPECT_NE(after, saved);
  EXPECT_EQ(*after, edited);
}

// What reading the file would change is not published: the next read decodes
// the file and gives what it holds.
TEST_F(ConfigFileTest, ASaveThatReadsBackOtherwiseIsReadFromTheFile) {
  struct Case {
    const char* what;
    std::function<void(config::Config&)> change;
    std::function<void(const config::Config&)> check;
  };
  const Case cases[] = {
      {"invalid UTF-8 reads as the replacement character",
       [](config::Config& c) { c.WgSelf.Name = "a\xFF" "b"; },
       [](const config::Config& c) { EXPECT_EQ(c.WgSelf.Name, "a\xEF\xBF\xBD" "b"); }},
      {"a list written with peers reads as present",
       [](config::Config& c) {
         c.WgPeersNull = true;
         c.WgPeers.push_back(Peer("one", "n"));
       },
       [](const config::Config& c) {
         EXPECT_FALSE(c.WgPeersNull);
         EXPECT_EQ(c.WgPeers.size(), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(file_, R"({"Username":"a","Password":"h"})");
    auto saved = config::UpdateConfig([&](config::Config& r) -> lib::Result<void> {
                   c.change(r);
                   return {};
                 }).value();
    auto read = config::GetConfig().value();
    EXPECT_NE(read, saved);
    c.check(*read);
    EXPECT_EQ(*read, config::Decode(ReadFile(file_), nullptr));
  }
}

// Readers share the published records while writers replace them: every read
// is a whole record, and none is older than one read before it.
TEST_F(ConfigFileTest, ReadersShareTheRecordWhileWritersSave) {
  WriteFile(file_, R"({"Username":"a","Password":"h","WgPeers":[]})");
  constexpr int kWriters = 4, kEach = 10, kReaders = 4;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      size_t seen = 0;
      while (!done) {
        auto c = config::GetConfig();
        auto account = config::ReadAccount();
        ++reads;
        if (!c || !account || (*c)->Username != "a" || account->Password != "h" || (*c)->WgPeers.size() < seen) {
          ++bad;
          continue;
        }
        seen = (*c)->WgPeers.size();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(AddPeer(Peer(std::to_string(w) + "-" + std::to_string(i), "p")), "");
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(config::GetConfig().value()->WgPeers.size(), size_t{kWriters * kEach});
}
