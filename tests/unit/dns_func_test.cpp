// DNS switching: the address check, the tool choice, the argument lists of
// both tools, and the save and restore of the resolver file (in the test's
// private /etc).
#include "internal/tools/dns_func.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_host.h"

namespace {

using testing_host::FakeTools;
using testing_host::ReadFile;
using testing_host::WriteFile;
using Lines = std::vector<std::string>;

// Each DnsTest starts from this text in a private /etc/resolv.conf, puts fake tools in place and
// lets InitDNSTool pick one; ConfigureDNS and RestoreDNS then act through that choice, which lasts
// between calls. The order matters: isolate the files, add the fakes, choose the tool, configure,
// restore. Results are error texts, empty on success, and the effects are read from the fakes'
// recorded calls and from the resolver file and its saved copy.
constexpr char kOriginal[] = "nameserver 10.0.0.1\n";

// What fn writes to standard output.
template <typename Fn>
std::string Stdout(Fn fn) {
  // mkstemp writes the chosen name over the X's, so path must be a writable string and names the
  // real file afterwards.
  std::string path = std::string(testing_host::kScratch) + "/stdout-XXXXXX";
  int fd = ::mkstemp(path.data());
  // Keeps the real standard output so it can be put back. Output must reach descriptor 1 before fn
  // returns, or it misses the file.
  int saved = ::dup(1);
  ::dup2(fd, 1);
  fn();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::string text = ReadFile(path);
  ::unlink(path.c_str());
  return text;
}

class DnsTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns at once, so the deletes and writes below never run on the machine's
  // own /etc when isolation failed.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
    ::unlink("/etc/resolv.conf");  // may be a link in the lower layer
    ASSERT_TRUE(WriteFile("/etc/resolv.conf", kOriginal));
    ::unlink("/etc/resolv.save");
  }
  // The fakes go in before InitDNSTool, which looks for tools at that moment; its printed line is
  // captured and dropped. Only resolvconf gets a body, which writes its sixth argument, the
  // nameserver text.
  void UseTools(const Lines& names) {
    for (const std::string& n : names) fakes.Add(n, n == "resolvconf" ? kResolvconfBody : "");
    Stdout([] { tools::InitDNSTool(); });
  }
  // resolvconf rewrites the resolver file, as the real one does.
  static constexpr char kResolvconfBody[] = "printf '%s\\n' \"$6\" > /etc/resolv.conf";
  FakeTools fakes;
};

TEST(ValidateDNS, Table) {
  struct Case {
    std::string text;
    Lines addresses;
    std::string error;
  };
  // Commas separate, blanks around an entry are trimmed and empty entries dropped; a blank inside
  // an entry does not split it. One bad entry rejects the whole list and is the one named. An
  // IPv4-mapped IPv6 address passes and keeps its spelling.
  const Case cases[] = {
      {"1.1.1.1, 9.9.9.9", {"1.1.1.1", "9.9.9.9"}, ""},
      {" 1.1.1.1,,9.9.9.9 ,", {"1.1.1.1", "9.9.9.9"}, ""},
      {"", {}, ""},
      {" , ", {}, ""},
      {"::ffff:1.2.3.4", {"::ffff:1.2.3.4"}, ""},
      {"1.1.1.1, resolver", {}, "invalid IPv4 address: resolver"},
      {"01.1.1.1", {}, "invalid IPv4 address: 01.1.1.1"},
      {"2001:db8::53", {}, "invalid IPv4 address: 2001:db8::53"},
      {"1.1.1.1:53", {}, "invalid IPv4 address: 1.1.1.1:53"},
      {"256.1.1.1", {}, "invalid IPv4 address: 256.1.1.1"},
      {"1.1.1", {}, "invalid IPv4 address: 1.1.1"},
      {"fe80::1%eth0", {}, "invalid IPv4 address: fe80::1%eth0"},
      {"1.1.1.1 9.9.9.9", {}, "invalid IPv4 address: 1.1.1.1 9.9.9.9"},
  };
  for (const Case& c : cases) {
    auto got = tools::validateDNS(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only on failure, so error() is not read from a result
      // that holds a value.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.addresses) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST_F(DnsTest, ToolChosenOnceWithItsLine) {
  struct Case {
    Lines onPath;
    std::string tool;
  };
  // resolvectl wins when both are present, and the choice is named for its service, not the
  // command. Each InitDNSTool call replaces the previous choice, down to an empty name.
  const Case cases[] = {
      {{"resolvconf", "resolvectl"}, "systemd-resolved"},
      {{"resolvconf"}, "resolvconf"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    FakeTools local;
    for (const std::string& n : c.onPath) local.Add(n);
    EXPECT_EQ(Stdout([] { tools::InitDNSTool(); }), "Using DNS management tool: " + c.tool + "\n");
    EXPECT_EQ(tools::DNSManagementTool(), c.tool);
  }
}

TEST_F(DnsTest, ResolvectlArguments) {
  UseTools({"resolvectl"});
  EXPECT_EQ(tools::ConfigureDNS("wg0", "1.1.1.1, 9.9.9.9"), "");
  EXPECT_EQ(tools::RestoreDNS("wg0"), "");
  // Each address is an argument of its own here, while resolvconf gets the whole text as one.
  EXPECT_EQ(fakes.Calls(), (Lines{"resolvectl [dns] [wg0] [1.1.1.1] [9.9.9.9]", "resolvectl [revert] [wg0]"}));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
  EXPECT_FALSE(testing_host::Exists("/etc/resolv.save"));
}

TEST_F(DnsTest, ToolFailureIsReturned) {
  UseTools({"resolvectl"});
  // Replaces the fake after the choice was made, so the tool is found but fails when run.
  fakes.Add("resolvectl", "exit 1");
  EXPECT_EQ(tools::ConfigureDNS("wg0", "1.1.1.1"), "exit status 1");
}

TEST_F(DnsTest, ResolvconfSavesOnceAndRestoresOnlyItsOwnCopy) {
  UseTools({"resolvconf"});
  EXPECT_EQ(tools::ConfigureDNS("wg0", "1.1.1.1, 9.9.9.9"), "");
  EXPECT_EQ(fakes.Calls(), (Lines{"resolvconf [-a] [wg0] [-m] [0] [-x] [nameserver 1.1.1.1, 9.9.9.9]"}));
  // The fake overwrites the resolver file, so the save can hold the original only if it was copied
  // before the tool ran.
  EXPECT_EQ(ReadFile("/etc/resolv.save"), kOriginal);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 1.1.1.1, 9.9.9.9\n");

  // A start on the running tunnel must not save the changed file as the original.
  EXPECT_EQ(tools::ConfigureDNS("wg0", "1.1.1.1"), "");
  EXPECT_EQ(ReadFile("/etc/resolv.save"), kOriginal);

  EXPECT_EQ(tools::RestoreDNS("wg0"), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
  EXPECT_EQ(fakes.Calls().size(), 2u);  // resolvconf itself is not run to restore

  // A second stop finds nothing of its own to restore.
  WriteFile("/etc/resolv.conf", "nameserver 10.0.0.9\n");
  EXPECT_EQ(tools::RestoreDNS("wg0"), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 10.0.0.9\n");
}

TEST_F(DnsTest, StaleSaveFromAnEarlierRunIsNotCopiedBack) {
  UseTools({"resolvconf"});
  WriteFile("/etc/resolv.save", "nameserver 192.0.2.1\n");
  // No ConfigureDNS came first, so the mere presence of a save file must not trigger a restore.
  EXPECT_EQ(tools::RestoreDNS("wg0"), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
}

TEST_F(DnsTest, SavedCopyThatVanishedGivesTheOpeningError) {
  UseTools({"resolvconf"});
  ASSERT_EQ(tools::ConfigureDNS("wg0", "1.1.1.1"), "");
  ::unlink("/etc/resolv.save");
  WriteFile("/etc/resolv.conf", "nameserver 1.1.1.1\n");
  EXPECT_EQ(tools::RestoreDNS("wg0"),
            "error opening /etc/resolv.save: open /etc/resolv.save: no such file or directory");
  // A failed restore leaves the current file whole: the source has to open before the target is
  // emptied.
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 1.1.1.1\n");
  WriteFile("/etc/resolv.save", kOriginal);
  // Success here also leaves no restore pending for later tests.
  EXPECT_EQ(tools::RestoreDNS("wg0"), "");  // still pending; put back now
}

TEST_F(DnsTest, InvalidTextRunsNothingAndCopiesNothing) {
  // With no tool at all the address error still comes first, so the text is checked before the
  // tool.
  for (const Lines& onPath : {Lines{"resolvconf"}, Lines{"resolvectl"}, Lines{}}) {
    FakeTools local;
    for (const std::string& n : onPath) local.Add(n);
    Stdout([] { tools::InitDNSTool(); });
    EXPECT_EQ(tools::ConfigureDNS("wg0", "1.1.1.1, resolver"), "invalid IPv4 address: resolver");
    EXPECT_TRUE(local.Calls().empty());
    EXPECT_FALSE(testing_host::Exists("/etc/resolv.save"));
  }
}

TEST_F(DnsTest, WithoutAToolBothFail) {
  UseTools({});
  EXPECT_EQ(tools::ConfigureDNS("wg0", "1.1.1.1"), "no suitable DNS management tool found");
  // Empty text is a valid list, yet a missing tool is still an error.
  EXPECT_EQ(tools::ConfigureDNS("wg0", ""), "no suitable DNS management tool found");
  EXPECT_EQ(tools::RestoreDNS("wg0"), "no suitable DNS management tool found");
}

TEST_F(DnsTest, CopyErrors) {
  ::mkdir("/run/tarnvel-test/adir", 0755);
  struct Case {
    std::string src, dst, error;
  };
  // A directory opens for reading and fails only at the first read, which gives the third form of
  // error, the one carrying the caller's word "saving". The good copy comes last, so the file
  // checked after the loop is its result.
  const Case cases[] = {
      {"/run/tarnvel-test/none", "/run/tarnvel-test/out", "error opening /run/tarnvel-test/none: open /run/tarnvel-test/none: no such file or directory"},
      {"/etc/resolv.conf", "/run/tarnvel-test/no/out",
       "error creating /run/tarnvel-test/no/out: open /run/tarnvel-test/no/out: no such file or directory"},
      {"/run/tarnvel-test/adir", "/run/tarnvel-test/out", "error during saving: read /run/tarnvel-test/adir: is a directory"},
      {"/etc/resolv.conf", "/run/tarnvel-test/out", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::ManageResolvConf("saving", c.src, c.dst), c.error);
  }
  EXPECT_EQ(ReadFile("/run/tarnvel-test/out"), kOriginal);
}

}  // namespace
