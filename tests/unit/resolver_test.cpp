// DNS switching: the address check, the tool choice, the argument lists of
// both tools, and the save and restore of the resolver file. resolvconf is
// Debian's real openresolv, run in the test's private /etc and /run.
#include "internal/host/resolver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/fs/file.h"
#include "tests/support/fake_host.h"
#include "tests/support/reason.h"

using testing_support::ReasonOf;

namespace {

using testing_host::FakeTools;
using testing_host::ReadFile;
using testing_host::WriteFile;
using Lines = std::vector<std::string>;

constexpr char kOriginal[] = "nameserver 10.0.0.1\n";

// What fn writes to standard output.
template <typename Fn>
std::string Stdout(Fn fn) {
  std::string path = std::string(testing_host::kScratch) + "/stdout-XXXXXX";
  int fd = ::mkstemp(path.data());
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
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
    ::unlink("/etc/resolv.conf");  // may be a link in the lower layer
    ASSERT_TRUE(WriteFile("/etc/resolv.conf", kOriginal));
    ::unlink("/etc/resolv.save");
    ::unlink("/etc/resolv.save.pending");
    ::unlink("/etc/resolv.conf.bak");  // openresolv's own copy
    std::error_code ec;
    std::filesystem::remove_all("/run/resolvconf", ec);  // openresolv's state
  }
  void UseTools(const Lines& names) {
    for (const std::string& n : names) {
      if (n == "resolvconf") fakes.Add(n, kResolvconfBody);
      if (n == "resolvectl") fakes.Answers(n, kResolvectlAnswers);
    }
    Stdout([] { host::InitDNSTool(); });
  }
  // resolvectl as it answers the changes it can make: no output, status 0.
  static inline const std::vector<FakeTools::Answer> kResolvectlAnswers = {{"dns wg0 *", ""}, {"revert wg0", ""}};
  // The arguments recorded, then the real openresolv with the same input.
  static constexpr char kResolvconfBody[] =
      "command -v resolvconf > /dev/null || { echo 'openresolv is not installed' >&2; exit 127; }\n"
      "exec resolvconf \"$@\"";
  FakeTools fakes;
};

TEST(ValidateDNS, Table) {
  struct Case {
    std::string text;
    Lines addresses;
    std::string error;
  };
  const Case cases[] = {
      {"1.1.1.1, 9.9.9.9", {"1.1.1.1", "9.9.9.9"}, ""},
      {" 1.1.1.1,,9.9.9.9 ,", {"1.1.1.1", "9.9.9.9"}, ""},
      {"", {}, ""},
      {" , ", {}, ""},
      {"::ffff:1.2.3.4", {"::ffff:1.2.3.4"}, ""},
      {"2001:db8::53, 1.1.1.1,2606:4700:4700::1111", {"2001:db8::53", "1.1.1.1", "2606:4700:4700::1111"}, ""},
      {"2001:DB8:0:0::53", {"2001:DB8:0:0::53"}, ""},
      {"[2001:db8::53]", {}, "invalid IPv4 address: [2001:db8::53]"},
      {"2001:db8::53::1", {}, "invalid IPv4 address: 2001:db8::53::1"},
      {"1.1.1.1, resolver", {}, "invalid IPv4 address: resolver"},
      {"01.1.1.1", {}, "invalid IPv4 address: 01.1.1.1"},
      {"1.1.1.1:53", {}, "invalid IPv4 address: 1.1.1.1:53"},
      {"256.1.1.1", {}, "invalid IPv4 address: 256.1.1.1"},
      {"1.1.1", {}, "invalid IPv4 address: 1.1.1"},
      {"fe80::1%eth0", {}, "invalid IPv4 address: fe80::1%eth0"},
      {"1.1.1.1 9.9.9.9", {}, "invalid IPv4 address: 1.1.1.1 9.9.9.9"},
  };
  for (const Case& c : cases) {
    auto got = host::validateDNS(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().reason;
      EXPECT_EQ(*got, c.addresses) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().reason, c.error);
    }
  }
}

TEST_F(DnsTest, ToolChosenOnceWithItsLine) {
  struct Case {
    Lines onPath;
    std::string tool;
  };
  const Case cases[] = {
      {{"resolvconf", "resolvectl"}, "systemd-resolved"},
      {{"resolvconf"}, "resolvconf"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    FakeTools local;
    for (const std::string& n : c.onPath) local.Answers(n, {});  // found, never run
    EXPECT_EQ(Stdout([] { host::InitDNSTool(); }), "Using DNS management tool: " + c.tool + "\n");
    EXPECT_EQ(host::DNSManagementTool(), c.tool);
  }
}

TEST_F(DnsTest, ResolvectlArguments) {
  UseTools({"resolvectl"});
  EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", "1.1.1.1, 9.9.9.9")), "");
  EXPECT_EQ(ReasonOf(host::RestoreDNS("wg0")), "");
  EXPECT_EQ(fakes.Calls(), (Lines{"resolvectl [dns] [wg0] [1.1.1.1] [9.9.9.9]", "resolvectl [revert] [wg0]"}));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
  EXPECT_FALSE(testing_host::Exists("/etc/resolv.save"));
}

// IPv6 servers, which the forms accept, reach both tools: each an argument
// of its own for resolvectl, each a nameserver line for openresolv.
TEST_F(DnsTest, IPv6ServersReachEitherTool) {
  UseTools({"resolvectl"});
  EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", "2001:db8::53, 1.1.1.1")), "");
  EXPECT_EQ(fakes.Calls(), (Lines{"resolvectl [dns] [wg0] [2001:db8::53] [1.1.1.1]"}));
  ::unlink(fakes.Path("resolvectl").c_str());
  UseTools({"resolvconf"});
  ASSERT_EQ(host::DNSManagementTool(), "resolvconf");
  EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", "2001:db8::53, 1.1.1.1")), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"),
            "# Generated by resolvconf\nnameserver 2001:db8::53\nnameserver 1.1.1.1\n");
  EXPECT_EQ(ReasonOf(host::RestoreDNS("wg0")), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
}

TEST_F(DnsTest, ToolFailureIsReturned) {
  UseTools({"resolvectl"});
  fakes.Answers("resolvectl", {{"dns wg0 1.1.1.1", "echo 'Failed to set DNS configuration: Access denied' >&2; exit 1"}});
  EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", "1.1.1.1")), "exit status 1");
}

TEST_F(DnsTest, ResolvconfGetsTheServersAndStopRestoresTheSavedFile) {
  UseTools({"resolvconf"});
  EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", " 1.1.1.1, 9.9.9.9")), "");
  EXPECT_EQ(fakes.Calls(), (Lines{"resolvconf [-a] [wg0] [-m] [0] [-x]"}));
  EXPECT_EQ(ReadFile("/etc/resolv.save"), kOriginal);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"),
            "# Generated by resolvconf\nnameserver 1.1.1.1\nnameserver 9.9.9.9\n");

  // A start on the running tunnel must not save the changed file as the original.
  EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", "1.1.1.1")), "");
  EXPECT_EQ(ReadFile("/etc/resolv.save"), kOriginal);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "# Generated by resolvconf\nnameserver 1.1.1.1\n");

  EXPECT_EQ(ReasonOf(host::RestoreDNS("wg0")), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
  EXPECT_EQ(fakes.Calls().back(), "resolvconf [-d] [wg0] [-f]");
  EXPECT_FALSE(testing_host::Exists("/run/resolvconf/interfaces/wg0"));
  EXPECT_EQ(fakes.Calls().size(), 3u);

  // A second stop finds nothing of its own to restore.
  WriteFile("/etc/resolv.conf", "nameserver 10.0.0.9\n");
  EXPECT_EQ(ReasonOf(host::RestoreDNS("wg0")), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 10.0.0.9\n");
}

TEST_F(DnsTest, StaleSaveFromAnEarlierRunIsNotCopiedBack) {
  UseTools({"resolvconf"});
  WriteFile("/etc/resolv.save", "nameserver 192.0.2.1\n");
  EXPECT_EQ(ReasonOf(host::RestoreDNS("wg0")), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
}

TEST_F(DnsTest, SavedCopyThatVanishedGivesTheOpeningError) {
  UseTools({"resolvconf"});
  ASSERT_EQ(ReasonOf(host::ConfigureDNS("wg0", "1.1.1.1")), "");
  ::unlink("/etc/resolv.save");
  WriteFile("/etc/resolv.conf", "nameserver 1.1.1.1\n");
  EXPECT_EQ(ReasonOf(host::RestoreDNS("wg0")),
            "error opening /etc/resolv.save: open /etc/resolv.save: no such file or directory");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 1.1.1.1\n");
  WriteFile("/etc/resolv.save", kOriginal);
  EXPECT_EQ(ReasonOf(host::RestoreDNS("wg0")), "");  // still pending; put back now
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
}

TEST_F(DnsTest, ResolvconfFailuresAreReturned) {
  UseTools({"resolvconf"});
  fakes.Add("resolvconf", "echo 'resolvconf: cannot write' >&2; exit 1");
  EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", "1.1.1.1")), "exit status 1");
  EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", ",")), "");  // no server at all: nothing to hand over
  EXPECT_EQ(fakes.Calls().size(), 1u);
  WriteFile("/etc/resolv.conf", "nameserver 10.0.0.9\n");
  EXPECT_EQ(ReasonOf(host::RestoreDNS("wg0")), "exit status 1");  // the withdrawal failed...
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);    // ...the saved file is back all the same
}

// openresolv on a loaded board (at boot, say) takes seconds: cut short, it
// would leave its lock and the resolver file unswitched.
TEST_F(DnsTest, ASlowResolvconfIsWaitedFor) {
  UseTools({"resolvconf"});
  fakes.Add("resolvconf", std::string("sleep 6\n") + kResolvconfBody);
  EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", "1.1.1.1")), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "# Generated by resolvconf\nnameserver 1.1.1.1\n");
  EXPECT_EQ(ReasonOf(host::RestoreDNS("wg0")), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
}

TEST_F(DnsTest, InvalidTextRunsNothingAndCopiesNothing) {
  for (const Lines& onPath : {Lines{"resolvconf"}, Lines{"resolvectl"}, Lines{}}) {
    FakeTools local;
    for (const std::string& n : onPath) local.Answers(n, {});  // never run
    Stdout([] { host::InitDNSTool(); });
    EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", "1.1.1.1, resolver")), "invalid IPv4 address: resolver");
    EXPECT_TRUE(local.Calls().empty());
    EXPECT_FALSE(testing_host::Exists("/etc/resolv.save"));
  }
}

TEST_F(DnsTest, WithoutAToolBothFail) {
  UseTools({});
  EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", "1.1.1.1")), "no suitable DNS management tool found");
  EXPECT_EQ(ReasonOf(host::ConfigureDNS("wg0", "")), "no suitable DNS management tool found");
  EXPECT_EQ(ReasonOf(host::RestoreDNS("wg0")), "no suitable DNS management tool found");
}

TEST_F(DnsTest, CopyErrors) {
  ::mkdir("/run/tarnvel-test/adir", 0755);
  struct Case {
    std::string src, dst, error;
  };
  const Case cases[] = {
      {"/run/tarnvel-test/none", "/run/tarnvel-test/out", "error opening /run/tarnvel-test/none: open /run/tarnvel-test/none: no such file or directory"},
      {"/etc/resolv.conf", "/run/tarnvel-test/no/out",
       "error creating /run/tarnvel-test/no/out: open /run/tarnvel-test/no/out: no such file or directory"},
      {"/run/tarnvel-test/adir", "/run/tarnvel-test/out", "error during saving: read /run/tarnvel-test/adir: is a directory"},
      {"/etc/resolv.conf", "/run/tarnvel-test/out", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReasonOf(host::ManageResolvConf("saving", c.src, c.dst)), c.error);
  }
  EXPECT_EQ(ReadFile("/run/tarnvel-test/out"), kOriginal);
}

TEST_F(DnsTest, MarkerLivesFromTheSaveToTheRestore) {
  UseTools({"resolvconf"});
  EXPECT_FALSE(testing_host::Exists("/etc/resolv.save.pending"));
  ASSERT_EQ(ReasonOf(host::ConfigureDNS("wg7", "1.1.1.1")), "");
  EXPECT_EQ(ReadFile("/etc/resolv.save.pending"), "wg7\n");
  ASSERT_EQ(ReasonOf(host::RestoreDNS("wg7")), "");
  EXPECT_FALSE(testing_host::Exists("/etc/resolv.save.pending"));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
}

// A run ended while the DNS was switched (killed, power cut) leaves the
// switched file, the saved copy and the marker; the next run starts with the
// in-memory state gone.
TEST_F(DnsTest, SwitchLeftByACrashIsUndoneAtTheNextStart) {
  constexpr char kSwitched[] = "# Generated by resolvconf\nnameserver 1.1.1.1\n";
  struct Case {
    std::string name;
    std::string marker;  // the marker's text
    std::string iface;   // the interface withdrawn from resolvconf
  };
  const Case cases[] = {
      {"marked interface", "wg3\n", "wg3"},
      {"empty marker", "", "wg0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools local;
    local.Add("resolvconf", kResolvconfBody);
    ASSERT_TRUE(WriteFile("/etc/resolv.save", kOriginal));
    ASSERT_TRUE(WriteFile("/etc/resolv.save.pending", c.marker));
    ASSERT_TRUE(WriteFile("/etc/resolv.conf", kSwitched));
    Stdout([] { host::InitDNSTool(); });
    EXPECT_EQ(local.Calls(), Lines{});  // choosing the tool touches nothing
    EXPECT_EQ(ReasonOf(host::RecoverInterruptedDNS()), "");
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
    EXPECT_FALSE(testing_host::Exists("/etc/resolv.save.pending"));
    EXPECT_EQ(local.Calls(), (Lines{"resolvconf [-d] [" + c.iface + "] [-f]"}));
    EXPECT_EQ(ReasonOf(host::RestoreDNS("wg0")), "");  // nothing left to restore
    EXPECT_EQ(ReasonOf(host::RecoverInterruptedDNS()), "");
    EXPECT_EQ(local.Calls().size(), 1u);
  }
}

// The switch of a tunnel that a restarted console adopted (still up) stays
// in place at start and is undone at that tunnel's stop; the switch of
// another interface is undone at start as after any crash.
TEST_F(DnsTest, TheSwitchOfAnAdoptedTunnelWaitsForItsStop) {
  constexpr char kSwitched[] = "# Generated by resolvconf\nnameserver 1.1.1.1\n";
  UseTools({"resolvconf"});
  for (const std::string running : {"wg0", "wg1"}) {
    SCOPED_TRACE(running);
    ASSERT_TRUE(WriteFile("/etc/resolv.save", kOriginal));
    ASSERT_TRUE(WriteFile("/etc/resolv.save.pending", "wg0\n"));
    ASSERT_TRUE(WriteFile("/etc/resolv.conf", kSwitched));
    EXPECT_EQ(ReasonOf(host::RecoverInterruptedDNS(running)), "");
    if (running == "wg0") {
      EXPECT_EQ(ReadFile("/etc/resolv.conf"), kSwitched);
      EXPECT_TRUE(testing_host::Exists("/etc/resolv.save.pending"));
      ASSERT_EQ(ReasonOf(host::RestoreDNS("wg0")), "");
    }
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
    EXPECT_FALSE(testing_host::Exists("/etc/resolv.save.pending"));
  }
}

TEST_F(DnsTest, RecoveryWithoutAMarkerOrWithResolvectlDoesNothing) {
  ASSERT_TRUE(WriteFile("/etc/resolv.save", "nameserver 192.0.2.1\n"));  // stale, unmarked
  UseTools({"resolvconf"});
  EXPECT_EQ(ReasonOf(host::RecoverInterruptedDNS()), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
  ASSERT_TRUE(WriteFile("/etc/resolv.save.pending", "wg0\n"));
  UseTools({"resolvectl"});
  EXPECT_EQ(ReasonOf(host::RecoverInterruptedDNS()), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
  EXPECT_TRUE(fakes.Calls().empty());
}

TEST_F(DnsTest, StartAfterACrashKeepsTheOriginalCopy) {
  UseTools({"resolvconf"});
  // Left by a run that never stopped; this run has not recovered yet.
  ASSERT_TRUE(WriteFile("/etc/resolv.save", kOriginal));
  ASSERT_TRUE(WriteFile("/etc/resolv.save.pending", "wg0\n"));
  ASSERT_TRUE(WriteFile("/etc/resolv.conf", "nameserver 9.9.9.9\n"));
  ASSERT_EQ(ReasonOf(host::ConfigureDNS("wg0", "1.1.1.1")), "");
  EXPECT_EQ(ReadFile("/etc/resolv.save"), kOriginal);
  ASSERT_EQ(ReasonOf(host::RestoreDNS("wg0")), "");
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
  EXPECT_FALSE(testing_host::Exists("/etc/resolv.save.pending"));
}

TEST_F(DnsTest, CopyReplacesWholeKeepingModeAndLink) {
  ASSERT_TRUE(WriteFile("/run/tarnvel-test/src", "nameserver 10.9.9.9\n"));
  // A plain file keeps its mode, whatever the umask.
  ASSERT_TRUE(WriteFile("/run/tarnvel-test/plain", "old\n"));
  ::chmod("/run/tarnvel-test/plain", 0644);
  mode_t old = ::umask(077);
  EXPECT_EQ(ReasonOf(host::ManageResolvConf("restoring", "/run/tarnvel-test/src", "/run/tarnvel-test/plain")), "");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat("/run/tarnvel-test/plain", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile("/run/tarnvel-test/plain"), "nameserver 10.9.9.9\n");
  // A link stays a link; its target gets the text.
  ASSERT_TRUE(WriteFile("/run/tarnvel-test/real", "old\n"));
  ::unlink("/run/tarnvel-test/link");
  ASSERT_EQ(::symlink("/run/tarnvel-test/real", "/run/tarnvel-test/link"), 0);
  EXPECT_EQ(ReasonOf(host::ManageResolvConf("restoring", "/run/tarnvel-test/src", "/run/tarnvel-test/link")), "");
  ASSERT_EQ(::lstat("/run/tarnvel-test/link", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile("/run/tarnvel-test/real"), "nameserver 10.9.9.9\n");
  // No temporary file is left behind.
  EXPECT_TRUE(lib::fs::RemoveLeftoverTemps("/run/tarnvel-test/plain").empty());
  EXPECT_TRUE(lib::fs::RemoveLeftoverTemps("/run/tarnvel-test/real").empty());
}

}  // namespace
