// The speed limits' queues on the host: nothing run while no peer has a
// limit; the real tc and ip on a tun device in a network namespace of the
// test's own for the rest (made, changed for one peer, removed with the last
// limit), another's queue or ifb device left as it is, and the running
// tunnel's owner taking a peer's limits off and back with the peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/settings.h"
#include "internal/shaping/queues.h"
#include "internal/tunnel/mark.h"
#include "internal/tunnel/owner.h"
#include "tests/support/fake_host.h"
#include "tests/support/reason.h"
#include "tests/support/system_tools.h"
#include "tests/support/wg_go_device.h"
#include "tests/support/wg_keys.h"

namespace {

using testing_host::FakeTools;

config::WgPeer Peer(const std::string& id, const std::string& allowed, const std::string& down,
                    const std::string& up) {
  config::WgPeer p;
  p.ID = p.Name = id;
  p.Enabled = true;
  p.PublicKey = "key-" + id;
  p.AllowedIPs = allowed;
  p.RateDown = down;
  p.RateUp = up;
  return p;
}

std::string Tc(const std::vector<std::string>& args) {
  std::string cmd = "tc";
  for (const std::string& a : args) cmd += " " + a;
  std::string out;
  if (FILE* f = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The classes of dev as "minor:rate" words, in tc's order.
std::string Classes(const std::string& dev) {
  std::string out;
  for (const shaping::KernelClass& k : shaping::ParseClasses(Tc({"class", "show", "dev", dev}))) {
    out += (out.empty() ? "" : " ") + std::to_string(k.minor) + ":" + std::to_string(k.rateBits / 1000);
  }
  return out;
}

bool LinkExists(const std::string& dev) {
  bool ok = false;
  testing_host::RealIp({"link", "show", "dev", dev}, &ok);
  return ok;
}

TEST(ShapingQueues, NothingRunsWhileNoPeerHasALimit) {
  FakeTools fakes;  // every program missing: a call would be recorded and fail
  config::Config c;
  c.WgPeers = {Peer("a", "10.6.0.2/32", "", ""), Peer("b", "10.6.0.3/32", "5", "")};
  c.WgPeers[1].Enabled = false;  // a limit of a peer off the device counts for nothing
  EXPECT_TRUE(shaping::Apply(c, "tun9"));
  EXPECT_TRUE(shaping::PutPeer("tun9", "a", &c.WgPeers[0]));
  EXPECT_TRUE(shaping::PutPeer("tun9", "b", nullptr));
  shaping::Remove("tun9");
  EXPECT_EQ(fakes.Calls(), std::vector<std::string>{});
}

// Made at the start, changed for one peer at a time, gone with the last limit.
TEST(ShapingQueues, TheRealTcCarriesEachPeersLimitsAndRemovesThem) {
  std::string atStart, ifbAtStart, changed, added, oneLeft, alias;
  bool ifbAfter = true, rootAfter = true;
  std::string why;
  ASSERT_TRUE(testing_host::InNetworkNamespace("tun9", [&] {
    config::Config c;
    c.WgPeers = {Peer("a", "10.6.0.2/32, 192.168.50.0/24, fd00::2/128", "5", "2"),
                 Peer("b", "10.6.0.3/32", "", "")};
    ASSERT_TRUE(shaping::Apply(c, "tun9"));
    atStart = Classes("tun9");
    ifbAtStart = Classes("ifb-tun9");
    alias = testing_host::RealIp({"-o", "link", "show", "dev", "ifb-tun9"});
    config::WgPeer a = c.WgPeers[0];
    a.RateDown = "3";
    ASSERT_TRUE(shaping::PutPeer("tun9", "a", &a));
    changed = Classes("tun9");
    config::WgPeer b = c.WgPeers[1];
    b.RateUp = "0.5";
    ASSERT_TRUE(shaping::PutPeer("tun9", "b", &b));
    added = Classes("ifb-tun9");
    ASSERT_TRUE(shaping::PutPeer("tun9", "a", nullptr));
    oneLeft = Classes("ifb-tun9");
    ASSERT_TRUE(shaping::PutPeer("tun9", "b", nullptr));
    ifbAfter = LinkExists("ifb-tun9");
    rootAfter = Tc({"qdisc", "show", "dev", "tun9"}).find("htb") != std::string::npos;
  }, &why)) << why;
  EXPECT_EQ(atStart, "65535:10000000 2:5000");
  EXPECT_EQ(ifbAtStart, "65535:10000000 2:2000");
  EXPECT_NE(alias.find("alias tarnvel: ingress of tun9"), std::string::npos) << alias;
  EXPECT_EQ(changed, "65535:10000000 2:3000");
  EXPECT_EQ(added, "65535:10000000 2:2000 3:500");
  EXPECT_EQ(oneLeft, "65535:10000000 3:500");
  EXPECT_FALSE(ifbAfter);
  EXPECT_FALSE(rootAfter);
}

// A root queue of another's on the tunnel, or an ifb device of the name that
// the console did not make: left as they are, the limits not applied.
TEST(ShapingQueues, AnotherQueueOrDeviceIsLeftAsItIs) {
  std::string rootKept, whyRoot, whyIfb;
  bool ifbLeft = true, ifbKept = false;
  std::string why;
  ASSERT_TRUE(testing_host::InNetworkNamespace("tun9", [&] {
    config::Config c;
    c.WgPeers = {Peer("a", "10.6.0.2/32", "5", "2")};
    Tc({"qdisc", "add", "dev", "tun9", "root", "handle", "5:", "tbf", "rate", "1gbit", "burst", "1mb", "latency",
        "50ms"});
    auto refused = shaping::Apply(c, "tun9");
    whyRoot = refused ? "" : refused.error().reason;
    rootKept = Tc({"qdisc", "show", "dev", "tun9", "root"});
    ifbLeft = LinkExists("ifb-tun9");
    Tc({"qdisc", "del", "dev", "tun9", "root"});
    std::string failed;
    ASSERT_TRUE(testing_host::RealIpAll({{"link", "add", "ifb-tun9", "type", "ifb"}}, &failed)) << failed;
    refused = shaping::Apply(c, "tun9");
    whyIfb = refused ? "" : refused.error().reason;
    shaping::Remove("tun9");
    ifbKept = LinkExists("ifb-tun9");
  }, &why)) << why;
  EXPECT_NE(whyRoot.find("tc qdisc add dev tun9 root handle 7476: htb default ffff: "), std::string::npos) << whyRoot;
  EXPECT_NE(rootKept.find("qdisc tbf 5: root"), std::string::npos) << rootKept;
  EXPECT_FALSE(ifbLeft);
  EXPECT_EQ(whyIfb, "ifb-tun9 exists and this console did not make it; it is left as it is");
  EXPECT_TRUE(ifbKept);
}

// The tunnel's owner keeps a peer's limits with the peer: on with it at a
// save, off when its expiry date begins, back when the date is moved on.
class ShapingOwnerTest : public testing_host::SystemToolsTest {
 protected:
  void SetUp() override {
    SystemToolsTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = std::filesystem::temp_directory_path() / ("tarnvel-shaping-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    config::ConfigFile = (dir_ / "tarnvel.json").string();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    SystemToolsTest::TearDown();
  }
  std::filesystem::path dir_;
};

TEST_F(ShapingOwnerTest, APeerOffTheDeviceLosesItsLimitsAndGetsThemBack) {
  config::Config c;
  c.WgInterface = "wg0";
  c.WgPeersNull = false;
  c.WgPeers = {Peer("p0", "10.8.0.2/32", "5", "2")};
  c.WgPeers[0].PublicKey = testing_host::keys::kKeys[0];
  c.WgPeers[0].Expires = "9999-12-31";
  ASSERT_EQ(testing_support::ReasonOf(c.Save()), "");
  ASSERT_TRUE(tunnel::MarkOwned("wg0"));
  std::string saved, expired, back;
  std::string why;
  ASSERT_TRUE(testing_host::InNetworkNamespace("tun9", [&] {
    testing_host::WgGoDevice dev;
    ASSERT_TRUE(dev.ok());
    tunnel::TunnelPutPeer("p0", std::nullopt);
    saved = Classes("wg0") + " / " + Classes("ifb-wg0");
    config::Config edited = c;
    edited.WgPeers[0].Expires = "2000-01-01";
    ASSERT_EQ(testing_support::ReasonOf(edited.Save()), "");
    tunnel::TunnelApplyInForce(lib::Time::Now());
    expired = Classes("wg0") + " / " + (LinkExists("ifb-wg0") ? "ifb-wg0" : "no ifb");
    ASSERT_EQ(testing_support::ReasonOf(c.Save()), "");
    tunnel::TunnelApplyInForce(lib::Time::Now());
    back = Classes("wg0") + " / " + Classes("ifb-wg0");
    shaping::Remove("wg0");
  }, &why)) << why;
  EXPECT_EQ(saved, "65535:10000000 2:5000 / 65535:10000000 2:2000");
  EXPECT_EQ(expired, " / no ifb");
  EXPECT_EQ(back, saved);
}

}  // namespace
