// Peer programming and routes against recording fakes of ip and wg.
#include "internal/device/peers.h"

#include <gtest/gtest.h>

#include "internal/host/runner.h"
#include "tests/support/fake_host.h"
#include "tests/support/peer_record.h"
#include "tests/support/system_tools.h"

namespace {

using testing_host::FakeTools;
using testing_host::LogCapture;
using testing_host::Peer;
using Lines = std::vector<std::string>;

// ip and wg as they answer the changes they can make: no output, status 0.
const std::vector<FakeTools::Answer> kRouteChanges = {{"-[46] route add * dev wg0|-[46] route del * dev wg0", ""}};
const std::vector<FakeTools::Answer> kPeerSets = {{"set wg0 peer *", ""}};
// What wg says when it cannot change the device: on standard error, status 1.
constexpr char kNoDevice[] = "echo 'Unable to modify interface: No such device' >&2; exit 1";

// Each test gets its own fixture, so the fake tools and the calls they record start afresh. Only
// the answers for ip are set here; a test sets those for wg itself, since what wg says is what
// differs between them.
class WgPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // This has to succeed before any test body runs: the tests below make device code write key
    // files under /etc/wireguard, and one removes that directory.
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
    fakes.Answers("ip", kRouteChanges);
  }
  FakeTools fakes;
};

TEST_F(WgPeersTest, PeerOptionsInOrderAndRoutes) {
  struct Case {
    std::string name;
    config::WgPeer peer;
    // The calls expected, in order: the tool's name, then each argument in its own brackets, so a
    // value with spaces can be told from two arguments.
    Lines calls;
  };
  config::WgPeer keepalive = Peer("K", "10.8.0.2/32");
  keepalive.PersistentKeepalive = "25";
  config::WgPeer endpoint = Peer("K", " 10.8.0.2/32, 192.168.5.0/24 ");
  endpoint.FQDN = "home.example.org";
  endpoint.ListenPort = "51820";
  endpoint.PersistentKeepalive = "25";
  // A list of blanks counts as empty: no allowed-ips option is passed and no route is touched, so
  // the case expects the single wg call.
  config::WgPeer barePort = Peer("K", "   ");
  barePort.FQDN = "10.1.1.1";
  config::WgPeer spaced = Peer("K", "10.8.0.2/32");
  spaced.PersistentKeepalive = "25 allowed-ips 0.0.0.0/0";
  spaced.FQDN = "a b";
  spaced.ListenPort = "1";
  const Case cases[] = {
      {"keepalive",
       keepalive,
       {"wg [set] [wg0] [peer] [K] [persistent-keepalive] [25] [allowed-ips] [10.8.0.2/32]",
        "ip [-4] [route] [add] [10.8.0.2/32] [dev] [wg0]"}},
      {"endpoint and list with spaces",
       endpoint,
       {"wg [set] [wg0] [peer] [K] [endpoint] [home.example.org:51820] [persistent-keepalive] [25] "
        "[allowed-ips] [10.8.0.2/32,192.168.5.0/24]",
        "ip [-4] [route] [add] [10.8.0.2/32] [dev] [wg0]",
        "ip [-4] [route] [add] [192.168.5.0/24] [dev] [wg0]"}},
      {"empty port: the default one (wg refuses a bare colon), blank list",
       barePort,
       {"wg [set] [wg0] [peer] [K] [endpoint] [10.1.1.1:51820]"}},
      {"values with spaces stay one argument",
       spaced,
       {"wg [set] [wg0] [peer] [K] [endpoint] [a b:1] [persistent-keepalive] "
        "[25 allowed-ips 0.0.0.0/0] [allowed-ips] [10.8.0.2/32]",
        "ip [-4] [route] [add] [10.8.0.2/32] [dev] [wg0]"}},
      {"disabled peer still on the device, routes deleted",
       Peer("K", "10.8.0.2/32,fd00::2/128", false),
       {"wg [set] [wg0] [peer] [K] [allowed-ips] [10.8.0.2/32,fd00::2/128]",
        "ip [-4] [route] [del] [10.8.0.2/32] [dev] [wg0]",
        "ip [-6] [route] [del] [fd00::2/128] [dev] [wg0]"}},
  };
  for (const Case& c : cases) {
    // A fresh set of fakes for each case keeps the calls of earlier cases out of Calls().
    FakeTools local;
    local.Answers("ip", kRouteChanges);
    local.Answers("wg", kPeerSets);
    EXPECT_TRUE(device::WgPeerAdd("wg0", c.peer)) << c.name;
    // The whole list is compared, so an extra call, a missing one or a route changed before the wg
    // set fails the case.
    EXPECT_EQ(local.Calls(), c.calls) << c.name;
  }
}

TEST_F(WgPeersTest, LogEntriesOfAnAdd) {
  fakes.Answers("wg", kPeerSets);
  config::WgPeer p = Peer("K", "10.8.0.2/32");
  p.FQDN = "h";
  p.ListenPort = "1";
  LogCapture log;
  device::WgPeerAdd("wg0", p);
  // The log shows a command as plain words joined by spaces, without the brackets of the fakes'
  // record, and a success adds nothing after it.
  EXPECT_EQ(log.Entries(), (Lines{"wg set wg0 peer K endpoint h:1 allowed-ips 10.8.0.2/32\n",
                                  "ip -4 route add 10.8.0.2/32 dev wg0\n"}));
}

TEST_F(WgPeersTest, FailedSetStopsBeforeTheRoutes) {
  fakes.Answers("wg", {{"set wg0 peer *", kNoDevice}});
  LogCapture log;
  // The error carries just the exit status; wg's own words are found in the log, between the
  // command and the status.
  EXPECT_EQ(device::WgPeerAdd("wg0", Peer("K", "10.8.0.2/32")).error().reason, "exit status 1");
  EXPECT_TRUE(fakes.CallsOf("ip").empty());
  EXPECT_EQ(log.Entries(), (Lines{"wg set wg0 peer K allowed-ips 10.8.0.2/32\n",
                                  "Unable to modify interface: No such device\n", "exit status 1\n"}));
}

// The endpoint goes in the one `wg set` of the peer: a name wg cannot
// resolve fails the add with wg's words, and no route is added.
TEST_F(WgPeersTest, AnEndpointThatFailsFailsTheOneCommand) {
  // The pattern spells out the full command, so the fake matches only if the default port 51820
  // was filled in and the endpoint and allowed-ips came in the same call.
  fakes.Answers("wg", {{"set wg0 peer K endpoint nowhere:51820 allowed-ips 10.8.0.2/32",
                        "echo \"Temporary failure in name resolution: \\`nowhere:51820'\" >&2; exit 1"}});
  config::WgPeer p = Peer("K", "10.8.0.2/32");
  p.FQDN = "nowhere";
  LogCapture log;
  EXPECT_EQ(device::WgPeerAdd("wg0", p).error().reason, "exit status 1");
  EXPECT_EQ(fakes.CallsOf("wg").size(), 1u);
  EXPECT_TRUE(fakes.CallsOf("ip").empty());
  EXPECT_NE(log.Text().find("Temporary failure in name resolution: `nowhere:51820'\n"), std::string::npos) << log.Text();
}

// Status 2 is the one failure kept quiet, message included, because ip gives it when a route to
// add exists already or one to delete is gone. The command itself is logged either way.
TEST_F(WgPeersTest, RouteFailuresLoggedExceptExitStatusTwo) {
  struct Case {
    int status;
    bool logged;
  };
  // 20, 25 and 255 begin with the digit 2, so a check that only looked for the text `exit status
  // 2` inside the reason would wrongly silence them.
  const Case cases[] = {{1, true}, {2, false}, {25, true}, {255, true}, {3, true}, {20, true}};
  fakes.Answers("wg", kPeerSets);
  for (const Case& c : cases) {
    // Set anew in each round, so that ip fails with this case's status instead of succeeding as
    // SetUp arranged.
    fakes.Answers("ip", {{"-4 route add 10.8.0.2/32 dev wg0",
                          "echo 'RTNETLINK answers: File exists' >&2; exit " + std::to_string(c.status)}});
    LogCapture log;
    device::WgRoutesUpdate("wg0", Peer("K", "10.8.0.2/32"));
    Lines expected{"ip -4 route add 10.8.0.2/32 dev wg0\n"};
    if (c.logged) {
      expected.push_back("exit status " + std::to_string(c.status) + "\n");
    // For routes the status comes before the message, the reverse of a failed wg set. The message
    // keeps the newline from echo and gains another, hence the two.
    expected.push_back("RTNETLINK answers: File exists\n\n");
    }
    EXPECT_EQ(log.Entries(), expected) << c.status;
  }
}

TEST_F(WgPeersTest, PresharedKeyGoesThroughAPrivateFileNeverTheCommandLine) {
  const std::string psk = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
  // In `set wg0 peer K preshared-key <path> ...` the path is the sixth argument, $6. The fake has
  // to note the file's mode and content while it runs, because the file is gone once WgPeerAdd
  // returns. The psk-file line goes into the call record, the path into a file beside it.
  fakes.Answers("wg", {{"set wg0 peer K preshared-key * allowed-ips 10.8.0.2/32",
                        "echo \"psk-file $(stat -c %a \"$6\") $(cat \"$6\")\" >> \"$REC\"; echo \"$6\" > \"$REC.path\""}});
  config::WgPeer p = Peer("K", "10.8.0.2/32");
  p.PresharedKey = psk;
  LogCapture log;
  EXPECT_TRUE(device::WgPeerAdd("wg0", p));
  EXPECT_EQ(fakes.CallsOf("psk-file"), Lines{"psk-file 600 " + psk});
  std::string path = testing_host::ReadFile(fakes.record() + ".path");
  // Drops the newline that echo wrote after the path.
  path.pop_back();
  EXPECT_TRUE(path.starts_with("/etc/wireguard/")) << path;
  EXPECT_FALSE(testing_host::Exists(path));
  EXPECT_EQ(fakes.CallsOf("wg")[0], "wg [set] [wg0] [peer] [K] [preshared-key] [" + path +
                                        "] [allowed-ips] [10.8.0.2/32]");
  // The log may name the file, as the next check requires, but must not hold the key in it.
  EXPECT_EQ(log.Text().find(psk), std::string::npos);
  EXPECT_NE(log.Text().find("preshared-key " + path), std::string::npos);
}

// wg quotes a key it refuses: the message is logged, the key is not.
TEST_F(WgPeersTest, ARefusedPresharedKeyIsLoggedWithoutTheKey) {
  const std::string psk = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopV=";  // one character short
  // The fake reads the key back from the file and quotes it on standard error, so the key does
  // reach the output that gets logged.
  fakes.Answers("wg", {{"set wg0 peer K preshared-key * allowed-ips 10.8.0.2/32",
                        "echo \"Key is not the correct length or format: \\`$(cat \"$6\")'\" >&2; exit 1"}});
  config::WgPeer p = Peer("K", "10.8.0.2/32");
  p.PresharedKey = psk;
  LogCapture log;
  EXPECT_EQ(device::WgPeerAdd("wg0", p).error().reason, "exit status 1");
  // The key is replaced by `(given)` and the rest of the message stays, so the reason for the
  // refusal can still be read.
  EXPECT_NE(log.Text().find("Key is not the correct length or format: `(given)'"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find(psk), std::string::npos);
}

TEST_F(WgPeersTest, PresharedKeyFileThatCannotBeMadeStopsTheAdd) {
  fakes.Answers("wg", kPeerSets);
  // rmdir works only on an empty directory, so this also needs earlier tests to have left no key
  // file behind.
  ASSERT_EQ(::rmdir("/etc/wireguard"), 0);
  config::WgPeer p = Peer("K", "10.8.0.2/32");
  p.PresharedKey = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
  // The reason is copied out first, so the directory can be put back before any check is made.
  std::string err = device::WgPeerAdd("wg0", p).error().reason;
  ::mkdir("/etc/wireguard", 0700);
  EXPECT_NE(err, "");
  EXPECT_TRUE(fakes.Calls().empty());
}

// Unlike an update, a drop ignores Enabled: the routes are deleted for an enabled and a disabled
// peer alike, and before the peer is removed.
TEST_F(WgPeersTest, DropDeletesRoutesWhateverTheFlagThenRemoves) {
  struct Case {
    bool enabled;
    std::string wgBody;
    bool result;
  };
  // In the third case wg fails after the routes have gone: the result is an error, yet the route
  // deletions still appear in the calls.
  const Case cases[] = {{true, "", true}, {false, "", true}, {true, kNoDevice, false}};
  for (const Case& c : cases) {
    FakeTools local;
    local.Answers("ip", kRouteChanges);
    local.Answers("wg", {{"set wg0 peer K remove", c.wgBody}});
    LogCapture log;
    EXPECT_EQ(device::WgPeerDrop("wg0", Peer("K", "10.8.0.2/32, 10.9.0.0/24", c.enabled)).has_value(), c.result);
    EXPECT_EQ(local.Calls(), (Lines{"ip [-4] [route] [del] [10.8.0.2/32] [dev] [wg0]",
                                    "ip [-4] [route] [del] [10.9.0.0/24] [dev] [wg0]",
                                    "wg [set] [wg0] [peer] [K] [remove]"}));
    // The removal is not logged as a command. After a success the last entry is therefore the
    // second route deletion, and after a failure it is wg's message.
    std::string last = log.Entries().back();
    EXPECT_EQ(last, c.result ? "ip -4 route del 10.9.0.0/24 dev wg0\n" : "Unable to modify interface: No such device\n");
  }
}

}  // namespace

namespace {

// Routes changed by the real `ip` in a network namespace of the test's own,
// where wg0 is a tun device; `wg` is not needed.
class WgRoutesRealIpTest : public testing_host::SystemToolsTest {
 protected:
  // The routes of both families through wg0.
  static std::string Routes() {
    std::string routes;
    for (const char* family : {"-4", "-6"}) {
      routes += host::RunArgvStdOut({"ip", family, "route", "show", "dev", "wg0"}).output;
    }
    return routes;
  }
  // Runs fn in the namespace; the routes through wg0 afterwards.
  std::string InNamespace(const std::function<void()>& fn) {
    std::string routes, why;
    // The results come back through captured variables, and the routes are read inside the
    // callback because wg0 exists only in that namespace.
    bool made = testing_host::InNetworkNamespace("wg0", [&] {
      fn();
      routes = Routes();
    }, &why);
    EXPECT_TRUE(made) << why;
    return routes;
  }
};

TEST_F(WgRoutesRealIpTest, BothFamiliesAddedAndDeletedAndRepeatsStaySilent) {
  LogCapture log;
  config::WgPeer peer = Peer("K", "10.8.0.2/32, fd00::2/128");
  std::string added;
  std::string after = InNamespace([&] {
    device::WgRoutesUpdate("wg0", peer);
    device::WgRoutesUpdate("wg0", peer);  // both already there: exit status 2, not logged
    // Taken between the adds and the deletes, since InNamespace returns only the routes left at
    // the end.
    added = Routes();
    peer.Enabled = false;
    device::WgRoutesUpdate("wg0", peer);
    device::WgRoutesUpdate("wg0", peer);  // both already gone: exit status 2, not logged
  });
  EXPECT_NE(added.find("10.8.0.2 "), std::string::npos) << added;
  EXPECT_NE(added.find("fd00::2 "), std::string::npos) << added;
  EXPECT_EQ(after.find("10.8.0.2"), std::string::npos) << after;
  EXPECT_EQ(after.find("fd00::2"), std::string::npos) << after;
  Lines add = {"ip -4 route add 10.8.0.2/32 dev wg0\n", "ip -6 route add fd00::2/128 dev wg0\n"};
  Lines del = {"ip -4 route del 10.8.0.2/32 dev wg0\n", "ip -6 route del fd00::2/128 dev wg0\n"};
  Lines want;
  // Each pair is expected twice, eight entries in all: a repeated command is still logged, but no
  // status or message follows it.
  for (const Lines* l : {&add, &add, &del, &del}) want.insert(want.end(), l->begin(), l->end());
  EXPECT_EQ(log.Entries(), want);
}

TEST_F(WgRoutesRealIpTest, OtherFailuresAreLogged) {
  LogCapture log;
  std::string routes = InNamespace([] {
    // The failure of the IPv4 route does not stop the IPv6 one: both are tried, and both are
    // logged with status and message.
    device::WgRoutesUpdate("nosuch0", Peer("K", "10.8.0.0/24,fd00::/64"));
    // An IPv4 prefix goes up to 32, so ip itself refuses /33. The value reaches it unchanged, as
    // the logged command shows.
    device::WgRoutesUpdate("wg0", Peer("K", "10.8.0.0/33"));
  });
  EXPECT_EQ(routes, "");
  EXPECT_EQ(log.Entries(), (Lines{"ip -4 route add 10.8.0.0/24 dev nosuch0\n", "exit status 1\n",
                                  "Cannot find device \"nosuch0\"\n\n",
                                  "ip -6 route add fd00::/64 dev nosuch0\n", "exit status 1\n",
                                  "Cannot find device \"nosuch0\"\n\n",
                                  "ip -4 route add 10.8.0.0/33 dev wg0\n", "exit status 1\n",
                                  "Error: inet prefix is expected rather than \"10.8.0.0/33\".\n\n"}));
}

}  // namespace
