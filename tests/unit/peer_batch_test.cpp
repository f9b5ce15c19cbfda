// All stored peers and their routes put on the device in one batch: the text
// and commands against recording fakes, then the real ip, wg and wireguard-go
// in a network namespace of the test's own, where the batched start must
// leave the device exactly as one command per peer does.
#include "internal/device/peer_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "config/identity.h"
#include "internal/device/interface.h"
#include "internal/device/peers.h"
#include "internal/host/runner.h"
#include "tests/support/fake_host.h"
#include "tests/support/peer_record.h"
#include "tests/support/reason.h"
#include "tests/support/system_tools.h"
#include "tests/support/wg_go_device.h"
#include "tests/support/wg_keys.h"

using testing_support::ReasonOf;

namespace {

using testing_host::FakeTools;
using testing_host::LogCapture;
using testing_host::Peer;
using Lines = std::vector<std::string>;
using namespace testing_host::keys;

// The mix a start meets: a preshared key or not, an endpoint or not,
// keep-alive, several networks of both families, disabled peers.
std::vector<config::WgPeer> Mix() {
  config::WgPeer full = Peer(kKey1, " 10.8.0.2/32, 192.168.5.0/24 ");
  full.PresharedKey = kPresharedKey;
  full.FQDN = "127.0.0.1";
  full.ListenPort = "51000";
  full.PersistentKeepalive = "25";
  config::WgPeer off = Peer(kKey3, "10.8.0.4/32,fd00::4/128", false);
  off.FQDN = "127.0.0.2";
  off.ListenPort = "51001";
  off.PersistentKeepalive = "0";
  config::WgPeer noList = Peer(kKey4, "");
  noList.PersistentKeepalive = "25";
  return {full, Peer(kKey2, "10.8.0.3/32, fd00::3/128"), off, noList, Peer(kKey5, "10.8.0.6/32", false)};
}

class WgPeerBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
  }
};

TEST_F(WgPeerBatchTest, PeerSectionsCarryEverySetValueInOrder) {
  EXPECT_EQ(device::PeerSections(Mix()),
            std::string("[Peer]\nPublicKey = ") + kKey1 + "\nPresharedKey = " + kPresharedKey +
                "\nEndpoint = 127.0.0.1:51000\nPersistentKeepalive = 25\n"
                "AllowedIPs = 10.8.0.2/32,192.168.5.0/24\n"
                "[Peer]\nPublicKey = " + kKey2 + "\nAllowedIPs = 10.8.0.3/32,fd00::3/128\n"
                "[Peer]\nPublicKey = " + kKey3 + "\nEndpoint = 127.0.0.2:51001\nPersistentKeepalive = 0\n"
                "AllowedIPs = 10.8.0.4/32,fd00::4/128\n"
                "[Peer]\nPublicKey = " + kKey4 + "\nPersistentKeepalive = 25\n"
                "[Peer]\nPublicKey = " + kKey5 + "\nAllowedIPs = 10.8.0.6/32\n");
  EXPECT_EQ(device::PeerSections({}), "");
}

TEST_F(WgPeerBatchTest, ValuesTheTextWouldReadDifferentlyRefuseTheBatch) {
  struct Case {
    std::string name;
    void (*change)(config::WgPeer&);
  };
  const Case cases[] = {
      {"space in the host", [](config::WgPeer& p) { p.FQDN = "a b"; }},
      {"new section smuggled in the keep-alive",
       [](config::WgPeer& p) { p.PersistentKeepalive = "25\n[Peer]\nPublicKey = x"; }},
      {"comment sign in the key", [](config::WgPeer& p) { p.PresharedKey = "abc#def"; }},
      {"tab in the allowed list", [](config::WgPeer& p) { p.AllowedIPs = "10.8.0.2/32,\t0.0.0.0/0"; }},
      {"carriage return in the port", [](config::WgPeer& p) { p.FQDN = "h", p.ListenPort = "1\r"; }},
      {"non-ASCII host", [](config::WgPeer& p) { p.FQDN = "h\xc3\xa9te"; }},
      {"no public key", [](config::WgPeer& p) { p.PublicKey.clear(); }},
  };
  for (const Case& c : cases) {
    std::vector<config::WgPeer> peers = Mix();
    c.change(peers[1]);
    EXPECT_EQ(device::PeerSections(peers), std::nullopt) << c.name;
  }
}

TEST_F(WgPeerBatchTest, OneAddconfAndOneRouteBatchPerFamilyAndTheLogNamesEachWithoutAKey) {
  FakeTools fakes;
  fakes.Answers("wg", {{"addconf wg0 /dev/stdin", ""}});
  fakes.Answers("ip", {{"-[46] -force -batch -", ""}});
  std::vector<config::WgPeer> peers = Mix();
  LogCapture log;
  device::WgPeersAddAll("wg0", peers);
  Lines stdinLines;
  for (const std::string& line : fakes.CallsOf("  ")) stdinLines.push_back(line.substr(2));
  Lines calls;
  for (const std::string& line : fakes.Calls()) {
    if (!line.starts_with("  ")) calls.push_back(line);
  }
  EXPECT_EQ(calls, (Lines{"wg [addconf] [wg0] [/dev/stdin]", "ip [-4] [-force] [-batch] [-]",
                          "ip [-6] [-force] [-batch] [-]"}));
  // Disabled peers (K3, K5) stay off the device: only their routes go.
  std::vector<config::WgPeer> enabled = {peers[0], peers[1], peers[3]};
  std::string sections = *device::PeerSections(enabled);
  Lines routes = {"route add 10.8.0.2/32 dev wg0", "route add 192.168.5.0/24 dev wg0",
                  "route add 10.8.0.3/32 dev wg0", "route del 10.8.0.4/32 dev wg0",
                  "route del 10.8.0.6/32 dev wg0", "route add fd00::3/128 dev wg0",
                  "route del fd00::4/128 dev wg0"};
  Lines expectedInput;
  for (size_t at = 0; at < sections.size();) {
    size_t lf = sections.find('\n', at);
    expectedInput.push_back(sections.substr(at, lf - at));
    at = lf + 1;
  }
  expectedInput.insert(expectedInput.end(), routes.begin(), routes.end());
  EXPECT_EQ(stdinLines, expectedInput);
  EXPECT_EQ(log.Entries(),
            (Lines{"wg addconf wg0 /dev/stdin\n",
                   std::string("wg addconf wg0 peer ") + kKey1 +
                       " preshared-key (given) endpoint 127.0.0.1:51000 persistent-keepalive 25 "
                       "allowed-ips 10.8.0.2/32,192.168.5.0/24\n",
                   std::string("wg addconf wg0 peer ") + kKey2 + " allowed-ips 10.8.0.3/32,fd00::3/128\n",
                   std::string("wg addconf wg0 peer ") + kKey4 + " persistent-keepalive 25\n",
                   "ip -4 route add 10.8.0.2/32 dev wg0\n", "ip -4 route add 192.168.5.0/24 dev wg0\n",
                   "ip -4 route add 10.8.0.3/32 dev wg0\n", "ip -4 route del 10.8.0.4/32 dev wg0\n",
                   "ip -4 route del 10.8.0.6/32 dev wg0\n", "ip -6 route add fd00::3/128 dev wg0\n",
                   "ip -6 route del fd00::4/128 dev wg0\n"}));
  EXPECT_EQ(log.Text().find(kPresharedKey), std::string::npos);
}

TEST_F(WgPeerBatchTest, FallsBackToOneCommandOnlyForThePeersConcernedAndSaysWhy) {
  struct Case {
    std::string name;
    std::string addconf;  // how wg answers every batch
    std::string fqdn;  // of the second peer
    Lines wgCalls;
    Lines ipCalls;
    std::string said;
  };
  const Case cases[] = {
      {"the device refuses every batch: halved down to each peer, which goes alone",
       "echo 'Unable to modify interface: Invalid argument' >&2; exit 1", "h",
       {"wg [addconf] [wg0] [/dev/stdin]", "wg [addconf] [wg0] [/dev/stdin]",
        "wg [set] [wg0] [peer] [A] [allowed-ips] [10.8.0.2/32]", "wg [addconf] [wg0] [/dev/stdin]",
        "wg [set] [wg0] [peer] [B] [endpoint] [h:7] [allowed-ips] [10.8.0.3/32]"},
       {"ip [-4] [route] [add] [10.8.0.2/32] [dev] [wg0]", "ip [-4] [route] [add] [10.8.0.3/32] [dev] [wg0]"},
       "wg addconf wg0 /dev/stdin: exit status 1: a peer of 2 refused; each half again\n"},
      {"a value the text cannot carry: that peer alone, the other in the batch", "", "a b",
       {"wg [set] [wg0] [peer] [B] [endpoint] [a b:7] [allowed-ips] [10.8.0.3/32]", "wg [addconf] [wg0] [/dev/stdin]"},
       {"ip [-4] [route] [add] [10.8.0.3/32] [dev] [wg0]", "ip [-4] [-force] [-batch] [-]"},
       "holds a value that cannot go in as it stands; it goes alone\n"},
  };
  for (const Case& c : cases) {
    FakeTools fakes;
    fakes.Answers("wg", {{"addconf wg0 /dev/stdin", c.addconf}, {"set wg0 peer *", ""}});
    fakes.Answers("ip", {{"-4 route add * dev wg0", ""}, {"-4 -force -batch -", ""}});
    config::WgPeer b = Peer("B", "10.8.0.3/32");
    b.FQDN = c.fqdn;
    b.ListenPort = "7";
    LogCapture log;
    EXPECT_TRUE(device::WgPeersAddAll("wg0", {Peer("A", "10.8.0.2/32"), b})) << c.name;
    EXPECT_EQ(fakes.CallsOf("wg"), c.wgCalls) << c.name;
    EXPECT_EQ(fakes.CallsOf("ip"), c.ipCalls) << c.name;
    EXPECT_NE(log.Text().find(c.said), std::string::npos) << c.name << "\n" << log.Text();
  }
}

// The real tools in a network namespace of the test's own; PATH holds only
// the system's folders.
class RealToolsTest : public testing_host::SystemToolsTest {
 protected:
  static std::string Out(const host::Argv& argv) { return host::RunArgvStdOut(argv).output; }
  static std::string Routes() {
    return Out({"ip", "-4", "route", "show", "dev", "wg0"}) + Out({"ip", "-6", "route", "show", "dev", "wg0"});
  }
  // Runs fn in a fresh namespace; false (and a failure) when it cannot be made.
  static void InNamespace(const std::function<void()>& fn) {
    std::string why;
    EXPECT_TRUE(testing_host::InNetworkNamespace("tun9", fn, &why)) << why;
  }
};

using Device = testing_host::WgGoDevice;

// `wg showconf` with its peer sections sorted (wireguard-go lists them in no
// fixed order), then the routes through wg0.
std::string DeviceState() {
  std::string conf = host::RunArgvStdOut({"wg", "showconf", "wg0"}).output;
  std::vector<std::string> sections;
  for (size_t at = 0; at != std::string::npos;) {
    size_t next = conf.find("\n[Peer]", at + 1);
    sections.push_back(conf.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  std::sort(sections.begin() + 1, sections.end());
  std::string state;
  for (const std::string& s : sections) state += s + "\n";
  return state + host::RunArgvStdOut({"ip", "-4", "route", "show", "dev", "wg0"}).output +
         host::RunArgvStdOut({"ip", "-6", "route", "show", "dev", "wg0"}).output;
}

config::Config Stored(std::vector<config::WgPeer> peers) {
  config::Config c;
  c.WgInterface = "wg0";
  c.WgSelf.Address = "10.8.0.1/32";  // a host address: every peer's network gets its route
  c.WgSelf.ListenPort = "51820";
  c.WgSelf.PrivateKey = kServerPrivateKey;
  c.WgPeers = std::move(peers);
  return c;
}

// The start before peers went in one batch: WgStart's steps and the start
// button's second round that it then had, each enabled peer through WgPeerAdd and the routes
// of each disabled one deleted.
void StartOnePerPeer(const config::Config& c) {
  for (int round = 0; round < 2; ++round) {
    device::WgIfSetup(c.WgInterface, c.WgSelf.Address);
    (void)device::WgSelfAdd(c.WgInterface, c.WgSelf);
    for (const config::WgPeer& peer : c.WgPeers) {
      if (peer.Enabled) {
        (void)device::WgPeerAdd(c.WgInterface, peer);
      } else {
        device::WgRoutesUpdate(c.WgInterface, peer);
      }
    }
  }
}

// The dashboard's start on a given record: WgStart, once.
void StartBatched(const config::Config& c) {
  device::WgStart(c);
}

// The real wg takes the server's key from its standard input, and the port
// with it; no key file is left.
TEST_F(RealToolsTest, TheServerKeyReachesTheDeviceOnStandardInput) {
  InNamespace([&] {
    Device dev;
    ASSERT_TRUE(dev.ok());
    config::WgPeer self = Stored({}).WgSelf;
    ASSERT_TRUE(device::WgSelfAdd("wg0", self));
    EXPECT_EQ(Out({"wg", "show", "wg0", "private-key"}), std::string(kServerPrivateKey) + "\n");
    EXPECT_EQ(Out({"wg", "show", "wg0", "listen-port"}), "51820\n");
    self.ListenPort = "51821";
    ASSERT_TRUE(device::WgSelfSet("wg0", self, false, true));
    EXPECT_EQ(Out({"wg", "show", "wg0", "listen-port"}), "51821\n");
    EXPECT_EQ(Out({"wg", "show", "wg0", "private-key"}), std::string(kServerPrivateKey) + "\n");
    self.PrivateKey = "not a key";
    EXPECT_FALSE(device::WgSelfSet("wg0", self, true, false));
    EXPECT_EQ(Out({"wg", "show", "wg0", "private-key"}), std::string(kServerPrivateKey) + "\n");
  });
  EXPECT_FALSE(testing_host::Exists("/etc/wireguard/self.key"));
}

TEST_F(RealToolsTest, BatchedStartLeavesTheDeviceAsOneCommandPerPeerDoes) {
  config::Config c = Stored(Mix());
  std::string perPeer, batched, routes, logText;
  InNamespace([&] {
    for (bool batch : {false, true}) {
      Device dev;
      ASSERT_TRUE(dev.ok());
      // Routes already there: one of an enabled peer, one of a disabled one.
      ASSERT_EQ(ReasonOf(host::RunArgvString({"ip", "route", "add", "10.8.0.3/32", "dev", "wg0"})), "");
      ASSERT_EQ(ReasonOf(host::RunArgvString({"ip", "route", "add", "10.8.0.6/32", "dev", "wg0"})), "");
      LogCapture log;
      if (batch) {
        StartBatched(c);
      } else {
        StartOnePerPeer(c);
      }
      (batch ? batched : perPeer) = DeviceState();
      if (!batch) continue;
      routes = Routes();
      logText = log.Text();
    }
  });
  EXPECT_EQ(batched, perPeer);
  for (const char* seen : {kKey1, kKey2, kKey4, "PresharedKey = ", "Endpoint = 127.0.0.1:51000",
                           "PersistentKeepalive = 25", "10.8.0.2 ", "192.168.5.0/24", "fd00::3 "}) {
    EXPECT_NE(batched.find(seen), std::string::npos) << seen << "\n" << batched;
  }
  // Disabled peers are not on the device (they could still come in), and their routes are gone.
  for (const char* off : {kKey3, kKey5, "10.8.0.4/32", "10.8.0.6/32"}) {
    EXPECT_EQ(batched.find(off), std::string::npos) << off << "\n" << batched;
  }
  for (const char* gone : {"10.8.0.4", "10.8.0.6", "fd00::4"}) {
    EXPECT_EQ(routes.find(gone), std::string::npos) << gone << "\n" << routes;
  }
  // The batch was taken (no fallback), the log names every peer and route and holds no key.
  EXPECT_EQ(logText.find("one by one"), std::string::npos) << logText;
  for (const char* named : {kKey1, kKey2, kKey4, "ip -4 route add 10.8.0.3/32 dev wg0",
                            "ip -6 route del fd00::4/128 dev wg0", "ip -4 route del 10.8.0.6/32 dev wg0"}) {
    EXPECT_NE(logText.find(named), std::string::npos) << named;
  }
  EXPECT_EQ(logText.find(kPresharedKey), std::string::npos);
  EXPECT_EQ(logText.find(kServerPrivateKey), std::string::npos);
  // Routes already there and already gone left no error in the log.
  EXPECT_EQ(logText.find("RTNETLINK"), std::string::npos) << logText;
}

TEST_F(RealToolsTest, ABadPeerAmongGoodOnesLeavesTheGoodOnesOnTheDevice) {
  config::WgPeer bad = Peer(kKey2, "10.8.0.3/32");
  bad.PersistentKeepalive = "abc";  // refused by wg, which fails a whole batch
  config::Config c = Stored({Peer(kKey1, "10.8.0.2/32"), bad, Peer(kKey3, "10.8.0.4/32")});
  std::string peers, routes, logText;
  InNamespace([&] {
    Device dev;
    ASSERT_TRUE(dev.ok());
    LogCapture log;
    StartBatched(c);
    peers = Out({"wg", "show", "wg0", "peers"});
    routes = Routes();
    logText = log.Text();
  });
  EXPECT_NE(peers.find(kKey1), std::string::npos) << peers;
  EXPECT_NE(peers.find(kKey3), std::string::npos) << peers;
  EXPECT_EQ(peers.find(kKey2), std::string::npos) << peers;
  EXPECT_NE(routes.find("10.8.0.2 "), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.8.0.4 "), std::string::npos) << routes;
  EXPECT_EQ(routes.find("10.8.0.3"), std::string::npos) << routes;  // as with one command per peer
  EXPECT_NE(logText.find("exit status 1: a peer of 3 refused; each half again"), std::string::npos) << logText;
}

TEST_F(RealToolsTest, RouteBatchLogsEveryFailureButAlreadyThereOrGoneAndRunsPastAnUnreadableLine) {
  std::vector<config::WgPeer> peers = {
      Peer("A", "10.8.0.2/32, fd00::2/128"),   // already there
      Peer("B", "10.8.0.3/32", false),         // already gone
      Peer("C", "10.8.0.1/24"),                // host bits set: the kernel refuses it
      Peer("D", "10.8.0.0/33, fd00::5/129"),   // ip cannot read these lines: the batch ends there
      Peer("E", "10.8.1.0/24, fd00::6/128"),   // after them, still added
      Peer("F", "10.8.2.0/24\nroute add 10.8.3.0/24"),  // never a second batch line
  };
  std::string routes;
  LogCapture log;
  InNamespace([&] {
    ASSERT_EQ(ReasonOf(host::RunArgvString({"ip", "route", "add", "10.8.0.2/32", "dev", "tun9"})), "");
    ASSERT_EQ(ReasonOf(host::RunArgvString({"ip", "route", "add", "fd00::2/128", "dev", "tun9"})), "");
    device::WgRoutesUpdateAll("tun9", peers);
    routes = Out({"ip", "-4", "route", "show", "dev", "tun9"}) + Out({"ip", "-6", "route", "show", "dev", "tun9"});
  });
  for (const char* there : {"10.8.0.2 ", "fd00::2 ", "10.8.1.0/24", "fd00::6 "}) {
    EXPECT_NE(routes.find(there), std::string::npos) << there << "\n" << routes;
  }
  for (const char* absent : {"10.8.0.3", "10.8.0.0/", "10.8.2.0", "10.8.3.0"}) {
    EXPECT_EQ(routes.find(absent), std::string::npos) << absent << "\n" << routes;
  }
  std::string text = log.Text();
  EXPECT_EQ(text.find("File exists"), std::string::npos) << text;
  EXPECT_EQ(text.find("No such process"), std::string::npos) << text;
  EXPECT_NE(text.find("ip -4 route add 10.8.0.1/24 dev tun9\nError: Invalid prefix for given prefix length.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ended before its last line; the remaining routes one by one"), std::string::npos) << text;
  for (const char* line : {"ip -4 route add 10.8.0.0/33 dev tun9\nexit status 1\n",
                           "ip -6 route add fd00::5/129 dev tun9\nexit status 1\n",
                           "ip -4 route add 10.8.2.0/24\nrouteadd10.8.3.0/24 dev tun9\nexit status 1\n",
                           "ip -4 route add 10.8.1.0/24 dev tun9\n", "ip -6 route add fd00::6/128 dev tun9\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// Peers with keys of their own, in 10.8.<i/200>.<2+i%200>/32.
std::vector<config::WgPeer> Many(int count) {
  std::vector<config::WgPeer> peers;
  for (int i = 0; i < count; ++i) {
    config::WgPeer p = Peer(config::NewKeyPair()->PublicKey,
                            "10.8." + std::to_string(i / 200) + "." + std::to_string(2 + i % 200) + "/32");
    p.Name = "peer" + std::to_string(i);
    peers.push_back(p);
  }
  return peers;
}

size_t LineCount(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// A stored server address without a prefix (what setup stores) takes the
// client network's prefix on the interface: one connected route serves every
// peer inside it, and only networks outside it get routes of their own. An
// address stored with a prefix is used as it stands.
TEST_F(RealToolsTest, TheInterfaceTakesTheClientNetworksPrefixAndRoutesOnlyWhatLiesOutsideIt) {
  struct Case {
    std::string address, network;
    std::string inet;  // in `ip -4 address show`
    Lines routed, unrouted;
  };
  const Case cases[] = {
      {"10.8.0.1", "10.8.0.0/24", "inet 10.8.0.1/24 ", {"10.8.0.0/24 proto kernel", "192.168.5.0/24 ", "fd00::3 "},
       {"10.8.0.2 ", "10.8.0.3 "}},
      {"10.8.0.1/32", "10.8.0.0/24", "inet 10.8.0.1/32 ", {"10.8.0.2 ", "10.8.0.3 ", "192.168.5.0/24 "}, {}},
      {"10.8.0.1", "", "inet 10.8.0.1/32 ", {"10.8.0.2 ", "10.8.0.3 ", "192.168.5.0/24 "}, {}},
      {"10.8.0.1", "10.9.0.0/24", "inet 10.8.0.1/32 ", {"10.8.0.2 ", "10.8.0.3 "}, {}},
  };
  for (const Case& c : cases) {
    config::Config cfg = Stored({Peer(kKey1, "10.8.0.2/32, 192.168.5.0/24"), Peer(kKey2, "10.8.0.3/32, fd00::3/128"),
                                 Peer(kKey3, "10.8.0.4/32", false)});
    cfg.WgSelf.Address = c.address;
    cfg.NetworkCIDR = c.network;
    std::string addresses, routes, peers;
    InNamespace([&] {
      Device dev;
      ASSERT_TRUE(dev.ok());
      device::WgStart(cfg);
      addresses = Out({"ip", "-4", "address", "show", "dev", "wg0"});
      routes = Routes();
      peers = Out({"wg", "show", "wg0", "peers"});
    });
    SCOPED_TRACE(c.address + " in " + c.network);
    EXPECT_NE(addresses.find(c.inet), std::string::npos) << addresses;
    for (const std::string& r : c.routed) EXPECT_NE(routes.find(r), std::string::npos) << r << "\n" << routes;
    for (const std::string& r : c.unrouted) EXPECT_EQ(routes.find(r), std::string::npos) << r << "\n" << routes;
    EXPECT_EQ(LineCount(peers), 2u) << peers;  // the stored file starts: both enabled peers on the device
    EXPECT_EQ(cfg.WgSelf.Address, c.address);   // the stored value is never rewritten
  }
}

// The console removes only routes it added: a peer inside the connected
// network was given none, so dropping it leaves a route there (another
// tool's) alone; its network outside gets its route and loses it again.
TEST_F(RealToolsTest, APeerKeepsOnlyTheRoutesOutsideTheConnectedNetworkAndDropsOnlyThose) {
  config::Config cfg = Stored({});
  cfg.WgSelf.Address = "10.8.0.1";
  cfg.NetworkCIDR = "10.8.0.0/24";
  config::WgPeer peer = Peer(kKey1, "10.8.0.9/32, 192.168.7.0/24");
  std::string added, dropped;
  InNamespace([&] {
    Device dev;
    ASSERT_TRUE(dev.ok());
    device::WgStart(cfg);
    ASSERT_TRUE(host::RunArgvString({"ip", "route", "add", "10.8.0.9/32", "dev", "wg0"}));  // not the console's
    std::string connected = device::ConnectedNetwork(cfg);
    ASSERT_EQ(connected, "10.8.0.0/24");
    ASSERT_TRUE(device::WgPeerAdd("wg0", peer, connected));
    added = Routes();
    ASSERT_TRUE(device::WgPeerDrop("wg0", peer, connected));
    dropped = Routes();
  });
  EXPECT_NE(added.find("192.168.7.0/24 "), std::string::npos) << added;
  EXPECT_EQ(dropped.find("192.168.7.0/24 "), std::string::npos) << dropped;
  EXPECT_NE(dropped.find("10.8.0.9 "), std::string::npos) << dropped;
}

// One peer the device refuses among many: the refused batch is halved until
// that peer stands alone, every other peer is on the device with its route,
// and the failure names the one refused. Only that peer ran a command of
// its own.
TEST_F(RealToolsTest, OneRefusedPeerAmongManyIsTheOnlyOneLeftOffAndIsNamed) {
  std::vector<config::WgPeer> peers = Many(64);
  peers[37].PersistentKeepalive = "abc";
  peers[37].AllowedIPs = "192.168.9.0/24";
  peers[50].AllowedIPs += ", 192.168.10.0/24";
  config::Config cfg = Stored(peers);
  cfg.WgSelf.Address = "10.8.0.1";
  cfg.NetworkCIDR = "10.8.0.0/16";
  std::string onDevice, routes, logText;
  lib::Result<void> result;
  InNamespace([&] {
    Device dev;
    ASSERT_TRUE(dev.ok());
    LogCapture log;
    result = device::WgPeersAddAll("wg0", peers, device::ConnectedNetwork(cfg));
    onDevice = Out({"wg", "show", "wg0", "peers"});
    routes = Routes();
    logText = log.Text();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason, "wg0 refused 1 peer(s): peer37");
  EXPECT_EQ(LineCount(onDevice), 63u);
  EXPECT_EQ(onDevice.find(peers[37].PublicKey), std::string::npos);
  EXPECT_NE(routes.find("192.168.10.0/24 "), std::string::npos) << routes;
  EXPECT_EQ(routes.find("192.168.9.0/24"), std::string::npos) << routes;
  size_t alone = 0;
  for (size_t at = logText.find("wg set wg0 peer "); at != std::string::npos; at = logText.find("wg set wg0 peer ", at + 1)) ++alone;
  EXPECT_EQ(alone, 1u) << logText;
  EXPECT_NE(logText.find("Peer peer37 (" + peers[37].PublicKey + ") was refused by wg0"), std::string::npos);
}

// Thousands of peers (an import, a restore's start) cost a constant number
// of processes: one `wg addconf`, one route batch per family, whatever the
// count; every peer is on the device.
TEST_F(RealToolsTest, TwoThousandPeersGoOnInAConstantNumberOfProcesses) {
  std::vector<config::WgPeer> peers = Many(2000);
  for (size_t i = 0; i < peers.size(); i += 100) peers[i].AllowedIPs += ", fd00::" + std::to_string(i + 2) + "/128";
  peers[7].AllowedIPs += ", 192.168.20.0/24";
  config::Config cfg = Stored({});
  cfg.WgSelf.Address = "10.8.0.1";
  cfg.NetworkCIDR = "10.8.0.0/16";
  size_t ipRuns = 0, wgRuns = 0;
  std::string onDevice, routes;
  InNamespace([&] {
    Device dev;
    ASSERT_TRUE(dev.ok());
    testing_host::CountedSystemTools counted(std::string(testing_host::kScratch) + "/counted");
    ASSERT_TRUE(device::WgPeersAddAll("wg0", peers, device::ConnectedNetwork(cfg)));
    ipRuns = counted.Runs("ip");
    wgRuns = counted.Runs("wg");
    onDevice = Out({"wg", "show", "wg0", "peers"});
    routes = Routes();
  });
  EXPECT_EQ(wgRuns, 1u);
  EXPECT_EQ(ipRuns, 2u);  // one batch per family: the networks outside 10.8.0.0/16
  EXPECT_EQ(LineCount(onDevice), 2000u);
  EXPECT_NE(routes.find("192.168.20.0/24 "), std::string::npos) << routes;
  EXPECT_NE(routes.find("fd00::2 "), std::string::npos) << routes;
  EXPECT_EQ(routes.find("10.8.0.2 "), std::string::npos) << routes;
}

}  // namespace
