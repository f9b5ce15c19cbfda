// The tunnel's owner against recording fakes of ip, wg, resolvectl and the
// administrator's PostUp and PreDown lines: an interface of the stored name
// that this console did not create is never changed, one it creates is
// marked and its mark cleared when it goes, a start on its own running tunnel
// runs no second PostUp, and a marked tunnel found at start is adopted.
#include "internal/tunnel/owner.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "config/settings.h"
#include "internal/host/resolver.h"
#include "internal/tunnel/mark.h"
#include "tests/support/fake_host.h"
#include "tests/support/reason.h"

namespace {

namespace fs = std::filesystem;
using testing_host::FakeTools;
using testing_host::LogCapture;
using Lines = std::vector<std::string>;

constexpr char kKey[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// wg0 exists while "$REC.wg0" does: from SetLink or "link add" to "link delete".
const std::vector<FakeTools::Answer> kIp = {
    {"link show dev wg0",
     "[ -e \"$REC.wg0\" ] || { echo 'Device \"wg0\" does not exist.' >&2; exit 1; }\n"
     "printf '5: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 state UNKNOWN\\n'"},
    {"link add dev wg0 type wireguard", "touch \"$REC.wg0\""},
    {"link delete dev wg0", "rm \"$REC.wg0\""},
    {"address add dev wg0 *", ""},
    {"link set mtu * up dev wg0|link set up dev wg0", ""},
    {"-[46] -force -batch -", ""}};

class TunnelOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
    // No WireGuard device of the host's is seen, nor its default route.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "network namespace";
    dir_ = fakes.dir() + "/work";
    fs::create_directories(dir_);
    saved_ = config::ConfigFile;
    config::ConfigFile = dir_ + "/tarnvel.json";
    config::Config c;
    c.Username = "admin";
    c.Password = "$2a$10$x";
    c.HttpListen = "127.0.0.1:0";
    c.WgInterface = "wg0";
    c.AutoStart = true;
    c.WgSelf.Address = "10.6.0.1/24";
    c.WgSelf.ListenPort = "51820";
    c.WgSelf.PrivateKey = kKey;
    c.WgSelf.PostUp = "up now";
    c.WgSelf.PreDown = "down now";
    config::WgPeer phone;
    phone.ID = "phone";
    phone.Enabled = true;
    phone.PublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
    phone.AllowedIPs = "10.6.0.2/32";
    c.WgPeers = {phone};
    c.WgPeersNull = false;
    ASSERT_EQ(testing_support::ReasonOf(c.Save()), "");
    fakes.Answers("ip", kIp);
    fakes.Answers("wg", {{"set wg0 *", ""}, {"addconf wg0 /dev/stdin", ""}});
    fakes.Answers("resolvectl", {{"dns wg0 *|revert wg0", ""}});
    fakes.Answers("up", {{"now", ""}});
    fakes.Answers("down", {{"now", ""}});
    host::InitDNSTool();
  }
  void TearDown() override {
    tunnel::TunnelStop();  // nothing of one test's tunnel reaches the next
    config::ConfigFile = saved_;
  }
  void SetLink() { ASSERT_TRUE(testing_host::WriteFile(fakes.record() + ".wg0", "")); }
  bool LinkExists() const { return testing_host::Exists(fakes.record() + ".wg0"); }
  // The calls that change something: all but the looks at wg0.
  Lines Changes() const {
    Lines out;
    for (const std::string& call : fakes.Calls()) {
      if (call != "ip [link] [show] [dev] [wg0]") out.push_back(call);
    }
    return out;
  }
  void ForgetCalls() { testing_host::WriteFile(fakes.record(), ""); }
  // The stop at exit in a child process, as at the console's end (after it
  // no start runs PostUp again): its outcome, and whether before was run.
  static std::pair<tunnel::TunnelOutcome, bool> StopAtExit() {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool told = false;
      auto outcome = tunnel::TunnelStopAtExit([&](const std::string& iface) { told = iface == "wg0"; });
      ::_exit(static_cast<int>(outcome) * 2 + (told ? 1 : 0));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    return {static_cast<tunnel::TunnelOutcome>(code / 2), code % 2 == 1};
  }

  FakeTools fakes;
  std::string dir_, saved_;
};

// An interface of the stored name that this console did not create (the
// host's own wg-quick tunnel, say) is left exactly as it is by every start,
// stop and restart, each logged with the ways on; the stop at exit does not
// even look at it.
TEST_F(TunnelOwnerTest, AForeignInterfaceIsNeverChanged) {
  SetLink();
  struct Case {
    const char* what;
    std::function<tunnel::TunnelOutcome()> run;
    const char* logged;
  };
  const Case cases[] = {
      {"start", [] { return tunnel::TunnelStart(); }, "WireGuard not started: wg0 exists and this console"},
      {"autostart", [] { return tunnel::TunnelAutostart(); }, "WireGuard not started: wg0 exists and this console"},
      {"restart", [] { return tunnel::TunnelRestart(); }, "WireGuard not started: wg0 exists and this console"},
      {"stop", [] { return tunnel::TunnelStop(); }, "WireGuard not stopped: wg0 exists and this console"},
  };
  for (const Case& c : cases) {
    ForgetCalls();
    LogCapture log;
    EXPECT_EQ(c.run(), tunnel::TunnelOutcome::NotOwned) << c.what;
    EXPECT_EQ(Changes(), Lines{}) << c.what;
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.what << ": " << log.Text();
    EXPECT_NE(log.Text().find("take it over"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("choose another interface name"), std::string::npos) << log.Text();
  }
  ForgetCalls();
  EXPECT_EQ(StopAtExit(), std::pair(tunnel::TunnelOutcome::NothingToChange, false));
  EXPECT_EQ(fakes.Calls(), Lines{});
  EXPECT_TRUE(LinkExists());
  EXPECT_FALSE(tunnel::TunnelOwns("wg0"));
  EXPECT_EQ(tunnel::MarkedInterface(), std::nullopt);
}

// The start that creates wg0 marks it before anything else runs on it; the
// stop clears the mark once wg0 is gone.
TEST_F(TunnelOwnerTest, TheStartThatCreatesMarksAndTheStopClears) {
  EXPECT_EQ(tunnel::TunnelStart(), tunnel::TunnelOutcome::Done);
  EXPECT_TRUE(LinkExists());
  EXPECT_EQ(tunnel::MarkedInterface(), "wg0");
  EXPECT_TRUE(tunnel::TunnelOwns("wg0"));
  Lines changes = Changes();
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[0], "ip [link] [add] [dev] [wg0] [type] [wireguard]");
  EXPECT_EQ(fakes.CallsOf("up"), Lines{"up [now]"});
  EXPECT_EQ(tunnel::TunnelStop(), tunnel::TunnelOutcome::Done);
  EXPECT_FALSE(LinkExists());
  EXPECT_EQ(tunnel::MarkedInterface(), std::nullopt);
  EXPECT_EQ(fakes.CallsOf("down"), Lines{"down [now]"});
  EXPECT_EQ(fakes.CallsOf("resolvectl"), Lines{"resolvectl [revert] [wg0]"});
  // Nothing owned any more: a second stop does nothing at all.
  ForgetCalls();
  EXPECT_EQ(tunnel::TunnelStop(), tunnel::TunnelOutcome::NothingToChange);
  EXPECT_EQ(Changes(), Lines{});
}

// An interface that another tool makes between the look and the add (the add
// then fails) is not programmed, and no mark is left naming it.
TEST_F(TunnelOwnerTest, AnAddThatFailsProgramsNothingAndLeavesNoMark) {
  std::vector<FakeTools::Answer> ip = kIp;
  ip[1].body = "touch \"$REC.wg0\"; echo 'RTNETLINK answers: File exists' >&2; exit 2";
  fakes.Answers("ip", ip);
  LogCapture log;
  EXPECT_EQ(tunnel::TunnelStart(), tunnel::TunnelOutcome::Failed);
  EXPECT_EQ(Changes(), Lines{"ip [link] [add] [dev] [wg0] [type] [wireguard]"});
  EXPECT_EQ(tunnel::MarkedInterface(), std::nullopt);
  EXPECT_FALSE(tunnel::TunnelOwns("wg0"));
  EXPECT_NE(log.Text().find("WireGuard not started: could not create wg0: exit status 2"), std::string::npos)
      << log.Text();
}

// The dashboard's Start on the console's own running tunnel programs the
// server and the peers again and runs no second PostUp; a restart (stop,
// then start) runs PreDown and PostUp once each.
TEST_F(TunnelOwnerTest, StartOnTheOwnRunningTunnelRunsPostUpOnce) {
  ASSERT_EQ(tunnel::TunnelStart(), tunnel::TunnelOutcome::Done);
  ForgetCalls();
  EXPECT_EQ(tunnel::TunnelStart(), tunnel::TunnelOutcome::Done);
  EXPECT_EQ(fakes.CallsOf("up"), Lines{});
  EXPECT_EQ(fakes.CallsOf("ip [link] [add]"), Lines{});
  EXPECT_EQ(fakes.CallsOf("wg [set] [wg0] [private-key]").size(), 1u);  // programmed again, once
  EXPECT_EQ(fakes.CallsOf("wg [addconf]").size(), 1u);
  ForgetCalls();
  EXPECT_EQ(tunnel::TunnelRestart(), tunnel::TunnelOutcome::Done);
  EXPECT_EQ(fakes.CallsOf("down"), Lines{"down [now]"});
  EXPECT_EQ(fakes.CallsOf("up"), Lines{"up [now]"});
  EXPECT_EQ(tunnel::MarkedInterface(), "wg0");
}

// A start on the console's own running tunnel whose key and port wg refuses
// (as the real wg refuses a port another program holds) fails with wg's
// reason and leaves the tunnel as it was: no DNS, no peers, no PreDown, no
// delete, the mark kept; a restart is asked for, since the device's key and
// port are no longer known. The restart that then fails too takes it down.
TEST_F(TunnelOwnerTest, AStartThatCannotSetTheKeyLeavesTheRunningTunnelAndAsksForARestart) {
  ASSERT_EQ(tunnel::TunnelStart(), tunnel::TunnelOutcome::Done);
  auto stored = config::ReadConfig();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(tunnel::TunnelRestartNeeded(**stored));
  fakes.Answers("wg", {{"set wg0 *", "echo 'Unable to modify interface: Address already in use' >&2; exit 1"},
                       {"addconf wg0 /dev/stdin", ""}});
  ForgetCalls();
  LogCapture log;
  EXPECT_EQ(tunnel::TunnelStart(), tunnel::TunnelOutcome::Failed);
  EXPECT_NE(log.Text().find("WireGuard not started: could not set the private key and listen port of wg0: exit "
                            "status 1: Unable to modify interface: Address already in use; wg0 was running and is "
                            "left as it was\n"),
            std::string::npos) << log.Text();
  EXPECT_EQ(Changes(), (Lines{"ip [address] [add] [dev] [wg0] [10.6.0.1/24]", "ip [link] [set] [up] [dev] [wg0]",
                              "wg [set] [wg0] [private-key] [/dev/stdin] [listen-port] [51820]", "  " + std::string(kKey)}))
      << log.Text();
  EXPECT_TRUE(LinkExists());
  EXPECT_EQ(tunnel::MarkedInterface(), "wg0");
  EXPECT_TRUE(tunnel::TunnelRestartNeeded(**stored));
  ForgetCalls();
  EXPECT_EQ(tunnel::TunnelRestart(), tunnel::TunnelOutcome::Failed);
  EXPECT_FALSE(LinkExists());
  EXPECT_EQ(fakes.CallsOf("down"), (Lines{"down [now]", "down [now]"}));  // the stop's, then the failed start's
  EXPECT_EQ(fakes.CallsOf("wg [addconf]"), Lines{});
  EXPECT_EQ(tunnel::MarkedInterface(), std::nullopt);
}

// A console restarted while its tunnel ran (a crash, an upgrade) finds its
// mark and wg0 up: it adopts it, autostart programs it without a second
// PostUp, and the stop at exit takes it down with its PreDown.
TEST_F(TunnelOwnerTest, AMarkedRunningTunnelIsAdoptedAndStoppedAtExit) {
  SetLink();
  ASSERT_TRUE(tunnel::MarkOwned("wg0"));
  LogCapture log;
  EXPECT_EQ(tunnel::TunnelAdopt(), "wg0");
  EXPECT_NE(log.Text().find("Adopted wg0"), std::string::npos) << log.Text();
  EXPECT_EQ(Changes(), Lines{});
  EXPECT_EQ(tunnel::TunnelAutostart(), tunnel::TunnelOutcome::Done);
  EXPECT_EQ(fakes.CallsOf("up"), Lines{});
  EXPECT_EQ(fakes.CallsOf("wg [set] [wg0] [private-key]").size(), 1u);
  EXPECT_EQ(StopAtExit(), std::pair(tunnel::TunnelOutcome::Done, true));
  EXPECT_EQ(fakes.CallsOf("down"), Lines{"down [now]"});
  EXPECT_FALSE(LinkExists());
  EXPECT_EQ(tunnel::MarkedInterface(), std::nullopt);
}

// A mark whose interface is gone, or that an earlier boot left, adopts
// nothing and is cleared.
TEST_F(TunnelOwnerTest, AStaleMarkAdoptsNothing) {
  for (bool linkUp : {false, true}) {
    if (linkUp) {
      SetLink();
      ASSERT_TRUE(testing_host::WriteFile(tunnel::TunnelMarkPath(),
                                          "wg0\nboot 00000000-0000-0000-0000-000000000000\n", 0600));
    } else {
      ASSERT_TRUE(tunnel::MarkOwned("wg0"));
    }
    EXPECT_EQ(tunnel::TunnelAdopt(), std::nullopt) << linkUp;
    EXPECT_FALSE(testing_host::Exists(tunnel::TunnelMarkPath())) << linkUp;
    EXPECT_FALSE(tunnel::TunnelOwns("wg0")) << linkUp;
  }
  EXPECT_EQ(Changes(), Lines{});
}

}  // namespace

namespace {

// The restart decision alone, without a device: what the running server
// holds against the stored settings.
TEST(TunnelRestartDecision, OnlyTheNameAndTheHookLinesNeedARestartAndAnyDifferenceIsSaid) {
  config::Config stored;
  stored.WgInterface = "wg0";
  stored.WgSelf.PrivateKey = "K";
  stored.WgSelf.ListenPort = "51820";
  stored.NetworkCIDR = "10.6.0.0/24";
  stored.WgSelf.Address = "10.6.0.1";
  stored.WgSelf.DNS = "10.6.0.1";
  stored.WgSelf.PostUp = "up";
  stored.WgSelf.PreDown = "down";
  struct Case {
    std::string name;
    std::string iface;
    std::function<void(config::WgPeer&)> change;  // of the running server
    std::string address;                          // on the interface
    bool onlyRestart, differs;
  };
  const Case cases[] = {
      {"the same", "wg0", [](config::WgPeer&) {}, "10.6.0.1/24", false, false},
      {"another interface name", "wg1", [](config::WgPeer&) {}, "10.6.0.1/24", true, true},
      {"other PostUp lines", "wg0", [](config::WgPeer& p) { p.PostUp = "other"; }, "10.6.0.1/24", true, true},
      {"other PreDown lines", "wg0", [](config::WgPeer& p) { p.PreDown = ""; }, "10.6.0.1/24", true, true},
      {"a key not applied", "wg0", [](config::WgPeer& p) { p.PrivateKey = "old"; }, "10.6.0.1/24", false, true},
      {"a port not applied", "wg0", [](config::WgPeer& p) { p.ListenPort = "51821"; }, "10.6.0.1/24", false, true},
      {"an address not applied", "wg0", [](config::WgPeer& p) { p.Address = "10.6.0.9"; }, "10.6.0.9/24", false, true},
      {"the client network's prefix not applied", "wg0", [](config::WgPeer&) {}, "10.6.0.1/32", false, true},
      {"DNS not applied", "wg0", [](config::WgPeer& p) { p.DNS = ""; }, "10.6.0.1/24", false, true},
  };
  for (const Case& c : cases) {
    config::WgPeer running = stored.WgSelf;
    c.change(running);
    EXPECT_EQ(tunnel::OnlyARestartApplies(c.iface, running, stored), c.onlyRestart) << c.name;
    EXPECT_EQ(tunnel::RestartNeededFor(c.iface, running, c.address, stored), c.differs) << c.name;
  }
}

}  // namespace

namespace {

// A stored address without a prefix takes the client network's: when that
// network grows while the tunnel runs, the interface's address follows it and
// a peer's route that the connected network now covers is taken away (the
// console added it); when it shrinks again, the route comes back.
TEST_F(TunnelOwnerTest, TheConnectedNetworkMovesTheRoutesTheConsoleAdded) {
  auto read = config::ReadConfig();
  ASSERT_TRUE(read);
  config::Config c = **read;
  c.WgSelf.Address = "10.6.0.1";
  c.NetworkCIDR = "10.6.0.0/24";
  c.WgPeers[0].AllowedIPs = "10.6.0.2/32, 10.6.1.0/24";
  ASSERT_EQ(testing_support::ReasonOf(c.Save()), "");
  std::vector<FakeTools::Answer> ip = kIp;
  ip.push_back({"address del dev wg0 *|address replace dev wg0 *", ""});
  fakes.Answers("ip", ip);
  ASSERT_EQ(tunnel::TunnelStart(), tunnel::TunnelOutcome::Done);
  EXPECT_EQ(fakes.CallsOf("ip [address]"), Lines{"ip [address] [add] [dev] [wg0] [10.6.0.1/24]"});
  EXPECT_EQ(fakes.CallsOf("  route"), Lines{"  route add 10.6.1.0/24 dev wg0"});
  struct Step {
    std::string network;
    Lines address, routes;
  };
  const Step steps[] = {
      {"10.6.0.0/16",
       {"ip [address] [del] [dev] [wg0] [10.6.0.1/24]", "ip [address] [replace] [dev] [wg0] [10.6.0.1/16]"},
       {"  route del 10.6.1.0/24 dev wg0"}},
      {"10.6.0.0/24",
       {"ip [address] [del] [dev] [wg0] [10.6.0.1/16]", "ip [address] [replace] [dev] [wg0] [10.6.0.1/24]"},
       {"  route add 10.6.1.0/24 dev wg0"}},
  };
  for (const Step& step : steps) {
    config::Config before = **config::ReadConfig();
    config::Config now = before;
    now.NetworkCIDR = step.network;
    ASSERT_EQ(testing_support::ReasonOf(now.Save()), "");
    ForgetCalls();
    tunnel::ServerApplied applied = tunnel::TunnelApplyServer(before);
    EXPECT_EQ(applied.outcome, tunnel::TunnelOutcome::Done) << step.network;
    EXPECT_EQ(fakes.CallsOf("ip [address]"), step.address) << step.network;
    EXPECT_EQ(fakes.CallsOf("  route"), step.routes) << step.network;
    EXPECT_FALSE(applied.restartNeeded) << step.network;
    EXPECT_EQ((*config::ReadConfig())->WgSelf.Address, "10.6.0.1");  // never rewritten
  }
}

}  // namespace

namespace {

// An IPv6 client network turned on and off while the tunnel runs: only the
// IPv6 address goes on and off the interface ("ip -6 address"), the IPv4 one
// is left as it is, and a peer's IPv6 host prefix inside the new connected
// network needs no route of its own.
TEST_F(TunnelOwnerTest, TheIPv6AddressComesAndGoesAlone) {
  config::Config c = **config::ReadConfig();
  c.WgSelf.Address = "10.6.0.1";
  c.NetworkCIDR = "10.6.0.0/24";
  c.WgPeers[0].AllowedIPs = "10.6.0.2/32, fd00::2/128";
  ASSERT_EQ(testing_support::ReasonOf(c.Save()), "");
  std::vector<FakeTools::Answer> ip = kIp;
  ip.push_back({"-6 address add dev wg0 *|-6 address del dev wg0 *|-6 address replace dev wg0 *", ""});
  fakes.Answers("ip", ip);
  ASSERT_EQ(tunnel::TunnelStart(), tunnel::TunnelOutcome::Done);
  EXPECT_EQ(fakes.CallsOf("  route"), Lines{"  route add fd00::2/128 dev wg0"});
  struct Step {
    std::string network6, address;
    Lines calls, routes;
  };
  const Step steps[] = {
      {"fd00::/64", "10.6.0.1, fd00::1", {"ip [-6] [address] [replace] [dev] [wg0] [fd00::1/64]"},
       {"  route del fd00::2/128 dev wg0"}},
      {"", "10.6.0.1", {"ip [-6] [address] [del] [dev] [wg0] [fd00::1/64]"}, {"  route add fd00::2/128 dev wg0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.address);
    config::Config before = **config::ReadConfig();
    config::Config now = before;
    now.NetworkCIDR6 = step.network6;
    now.WgSelf.Address = step.address;
    ASSERT_EQ(testing_support::ReasonOf(now.Save()), "");
    ForgetCalls();
    tunnel::ServerApplied applied = tunnel::TunnelApplyServer(before);
    EXPECT_EQ(applied.outcome, tunnel::TunnelOutcome::Done);
    EXPECT_EQ(fakes.CallsOf("ip [-6] [address]"), step.calls);
    EXPECT_EQ(fakes.CallsOf("ip [address]"), Lines{});
    EXPECT_EQ(fakes.CallsOf("  route"), step.routes);
    EXPECT_FALSE(applied.restartNeeded);
  }
}

// A new prefix that the device refuses stays the old one, and the dashboard
// is told a restart applies it, rather than the save passing for applied.
TEST_F(TunnelOwnerTest, APrefixTheDeviceRefusesAsksForARestart) {
  auto read = config::ReadConfig();
  ASSERT_TRUE(read);
  config::Config c = **read;
  c.WgSelf.Address = "10.6.0.1";
  c.NetworkCIDR = "10.6.0.0/24";
  ASSERT_EQ(testing_support::ReasonOf(c.Save()), "");
  std::vector<FakeTools::Answer> ip = kIp;
  ip.push_back({"address del dev wg0 *", ""});
  ip.push_back({"address replace dev wg0 10.6.0.1/16", "echo 'Error: refused.' >&2; exit 2"});
  ip.push_back({"address replace dev wg0 10.6.0.1/24", ""});
  fakes.Answers("ip", ip);
  ASSERT_EQ(tunnel::TunnelStart(), tunnel::TunnelOutcome::Done);
  config::Config before = **config::ReadConfig();
  config::Config now = before;
  now.NetworkCIDR = "10.6.0.0/16";
  ASSERT_EQ(testing_support::ReasonOf(now.Save()), "");
  LogCapture log;
  tunnel::ServerApplied applied = tunnel::TunnelApplyServer(before);
  EXPECT_TRUE(applied.restartNeeded);
  EXPECT_TRUE(applied.changes.empty());
  EXPECT_NE(log.Text().find("Could not apply to wg0: address 10.6.0.1/16 (was 10.6.0.1/24)"), std::string::npos)
      << log.Text();
  EXPECT_EQ(fakes.CallsOf("ip [address] [replace]").back(), "ip [address] [replace] [dev] [wg0] [10.6.0.1/24]");  // put back
  EXPECT_TRUE(tunnel::TunnelRestartNeeded(now));
}

}  // namespace
