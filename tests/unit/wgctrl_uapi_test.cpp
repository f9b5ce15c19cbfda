// The userspace side of the control client: the answer parser, and the whole
// client against two real wireguard-go devices that shook hands over
// loopback, inside a network namespace this test makes for itself.
#include "lib/wgctrl/uapi.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "config/identity.h"
#include "internal/device/status.h"
#include "internal/host/runner.h"
#include "lib/log/log.h"
#include "lib/text/base64.h"
#include "lib/wgctrl/wgctrl.h"
#include "tests/support/fake_host.h"

namespace {

using lib::wgctrl::uapi::ParseGetAnswer;

// Decodes to 32 bytes of 0xaa, the key the first peer is compared with.
const std::string kHexA(64, 'a');
// Decodes to 31 zero bytes and a final 0x0f; the capital F makes the parser take upper-case hex
// digits as well as lower-case ones.
const std::string kHexB = std::string(62, '0') + "0F";

TEST(WgctrlUapi, ParsesPeersAndCounters) {
  std::string answer = "private_key=" + std::string(64, '1') +
                       "\nlisten_port=51820\npublic_key=" + kHexA +
                       "\npreshared_key=" + std::string(64, '0') +
                       "\nprotocol_version=1\nendpoint=127.0.0.1:51821\n"
                       "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=250\n"
                       "tx_bytes=92\nrx_bytes=148\npersistent_keepalive_interval=0\n"
                       "allowed_ip=10.0.0.2/32\nsome_future_key=x\npublic_key=" + kHexB +
                       "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                       "tx_bytes=0\nrx_bytes=0\nerrno=0\n\n";
  auto dev = ParseGetAnswer(answer, "wg0");
  ASSERT_TRUE(dev.has_value()) << dev.error().reason;
  EXPECT_EQ(dev->Name, "wg0");
  EXPECT_EQ(dev->ListenPort, 51820);
  ASSERT_EQ(dev->Peers.size(), 2u);
  lib::wgctrl::Key a;
  a.fill(0xaa);
  EXPECT_EQ(dev->Peers[0].PublicKey, a);
  EXPECT_EQ(dev->Peers[0].LastHandshakeTime.UnixSeconds(), 1700000000);
  EXPECT_EQ(dev->Peers[0].LastHandshakeTime.Nanoseconds(), 250);
  EXPECT_EQ(dev->Peers[0].ReceiveBytes, 148);
  EXPECT_EQ(dev->Peers[0].TransmitBytes, 92);
  EXPECT_EQ(dev->Peers[1].PublicKey[31], 0x0f);
  EXPECT_TRUE(dev->Peers[1].LastHandshakeTime.IsZero());
  EXPECT_EQ(dev->Peers[0].Endpoint, "127.0.0.1:51821");
  EXPECT_EQ(dev->Peers[1].Endpoint, "");  // none given
}

// An endpoint is kept as the device wrote it when it is an address and port;
// anything else reads as none, so it is safe to log and show.
TEST(WgctrlUapi, EndpointsAreAddressesOrNone) {
  const std::pair<std::string, std::string> cases[] = {
      {"198.51.100.7:4242", "198.51.100.7:4242"},
      {"[2001:db8::7]:4242", "[2001:db8::7]:4242"},
      {"<b>x</b>:1", ""},
      {"10.0.0.1:1 extra", ""},
      {std::string(80, '1') + ":1", ""},
  };
  for (const auto& [given, kept] : cases) {
    auto dev = ParseGetAnswer("public_key=" + kHexA + "\nendpoint=" + given + "\nerrno=0\n\n", "wg0");
    ASSERT_TRUE(dev.has_value()) << dev.error().reason;
    ASSERT_EQ(dev->Peers.size(), 1u);
    EXPECT_EQ(dev->Peers[0].Endpoint, kept) << given;
  }
}

TEST(WgctrlUapi, RefusesMalformedAnswers) {
  const std::string peer = "public_key=" + kHexA + "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"errno=0\n", "cut short"},
      {peer + "rx_bytes=12\n", "cut short"},
      {peer + "\n", "without errno"},
      {"errno=2\n\n", "errno 2"},
      {"public_key=abc\nerrno=0\n\n", "public_key"},
      {"public_key=" + std::string(63, 'a') + "g\nerrno=0\n\n", "public_key"},
      {peer + "rx_bytes=-1\nerrno=0\n\n", "rx_bytes"},
      {peer + "tx_bytes=12x\nerrno=0\n\n", "tx_bytes"},
      {peer + "rx_bytes=99999999999999999999999\nerrno=0\n\n", "rx_bytes"},
      {peer + "last_handshake_time_nsec=1000000000\nerrno=0\n\n", "handshake"},
      {peer + "no equals sign\nerrno=0\n\n", "malformed"},
      {"errno=0\nlisten_port=1\n\n", "after errno"},
      {"listen_port=65536\nerrno=0\n\n", "listen_port"},
      {"listen_port=port\nerrno=0\n\n", "listen_port"},
  };
  for (const auto& [answer, why] : cases) {
    auto dev = ParseGetAnswer(answer, "wg0");
    ASSERT_FALSE(dev.has_value()) << answer;
    EXPECT_NE(dev.error().reason.find(why), std::string::npos) << answer << " -> " << dev.error().reason;
  }
}

TEST(WgctrlUapi, StaleSocketsAreSkipped) {
  std::string why;
  ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
  std::string dir = std::string(testing_host::kScratch) + "/uapi-stale";
  ::mkdir(dir.c_str(), 0700);
  // A socket file nobody listens on any more, as a crashed daemon leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed in full, since the memcpy below copies the path without its terminating NUL.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/gone.sock";
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // bind creates the socket file, and closing the descriptor does not remove it. With no listen, a
  // later connect finds the file but is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Names come from the files alone, with ".sock" cut off, so the dead socket still appears here;
  // it is Devices that has to drop it.
  EXPECT_EQ(lib::wgctrl::uapi::SocketNames(dir), std::vector<std::string>{"gone"});
  auto listing = lib::wgctrl::Client::Open(dir).Devices();
  EXPECT_TRUE(listing.devices.empty());
  // The stale socket must not be reported as skipped either. Entries about the kernel side are
  // tolerated, as that query may fail where the test runs.
  for (const std::string& why : listing.skipped) EXPECT_TRUE(why.starts_with("kernel: ")) << why;
}

// Two wireguard-go devices in a network namespace of this process.
class WireGuardGoTest : public ::testing::Test {
 protected:
  // The order matters: /run is made private and the namespace entered before a daemon starts, so
  // that the child processes inherit both.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;  // private /run
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "network namespace";
    // Loopback starts out down in a new network namespace, and the devices reach each other over
    // 127.0.0.1.
    ASSERT_EQ(Run({"/usr/sbin/ip", "link", "set", "lo", "up"}), "");
  }

  static std::string Run(const host::Argv& argv) {
    auto r = host::RunArgvCombined(argv);
    return r.ok() ? "" : r.error + ": " + r.output;
  }

  // Starts wireguard-go for name and waits for its control socket.
  bool StartDevice(const std::string& name) {
    // With -f the daemon stays in the foreground, so the Child holds the daemon itself and not a
    // parent that has already exited.
    devices_.push_back(std::make_unique<testing_host::Child>(
        std::vector<std::string>{"/usr/bin/wireguard-go", "-f", name}, "/"));
    // Polls 500 times at 10 ms, about five seconds in all, before giving up.
    for (int i = 0; i < 500; ++i) {
      if (testing_host::Exists("/var/run/wireguard/" + name + ".sock")) return true;
      ::usleep(10000);
    }
    return false;
  }

  // In order of starting, so in the two-device test index 1 is wgb.
  std::vector<std::unique_ptr<testing_host::Child>> devices_;
};

TEST_F(WireGuardGoTest, ListsPeersWithHandshakeAndCounters) {
  auto a = config::NewKeyPair(), b = config::NewKeyPair();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(testing_host::WriteFile("/run/tarnvel-test/a.key", a->PrivateKey, 0600));
  ASSERT_TRUE(testing_host::WriteFile("/run/tarnvel-test/b.key", b->PrivateKey, 0600));
  ASSERT_TRUE(StartDevice("wga"));
  ASSERT_TRUE(StartDevice("wgb"));
  ASSERT_EQ(Run({"/usr/sbin/ip", "link", "set", "wga", "up"}), "");
  ASSERT_EQ(Run({"/usr/sbin/ip", "link", "set", "wgb", "up"}), "");
  ASSERT_EQ(Run({"/usr/bin/wg", "set", "wga", "listen-port", "51820", "private-key", "/run/tarnvel-test/a.key",
                 "peer", b->PublicKey, "allowed-ips", "10.99.0.2/32"}),
            "");
  ASSERT_EQ(Run({"/usr/bin/wg", "set", "wgb", "listen-port", "51821", "private-key", "/run/tarnvel-test/b.key",
                 "peer", a->PublicKey, "allowed-ips", "10.99.0.1/32", "endpoint",
                 "127.0.0.1:51820", "persistent-keepalive", "1"}),
            "");

  auto client = lib::wgctrl::Client::Open();
  std::vector<lib::wgctrl::Device> devices;
  auto ready = [&] {
    if (devices.size() != 2) return false;
    for (const auto& d : devices) {
      if (d.Peers.size() != 1 || d.Peers[0].LastHandshakeTime.IsZero() ||
          d.Peers[0].ReceiveBytes == 0 || d.Peers[0].TransmitBytes == 0) {
        return false;
      }
    }
    return true;
  };
  for (int i = 0; i < 100 && !ready(); ++i) {
    auto listed = client.Devices();
    ASSERT_EQ(listed.skipped, std::vector<std::string>{});
    devices = listed.devices;
    if (!ready()) ::usleep(100000);
  }
  ASSERT_TRUE(ready()) << "no handshake between the devices";
  EXPECT_EQ(devices[0].Name, "wga");
  EXPECT_EQ(devices[0].ListenPort, 51820);
  EXPECT_EQ(devices[1].ListenPort, 51821);
  EXPECT_EQ(lib::text::Base64(devices[0].Peers[0].PublicKey.data(), 32), b->PublicKey);
  EXPECT_EQ(lib::text::Base64(devices[1].Peers[0].PublicKey.data(), 32), a->PublicKey);
  int64_t age = lib::SubNanos(lib::Time::Now(), devices[0].Peers[0].LastHandshakeTime);
  EXPECT_GE(age, 0);
  EXPECT_LT(age, 60'000'000'000);
  client.Close();

  // The status map of the console holds both peers, keyed by base64.
  auto cache = device::GetWGCache();
  ASSERT_EQ(cache.size(), 2u);
  const device::CPeer& pb = cache.at(b->PublicKey);
  EXPECT_FALSE(pb.LastHandshakeTime.IsZero());
  EXPECT_GT(pb.ReceiveBytes, 0);
  EXPECT_EQ(pb.LastHandshakeAgo % 1'000'000'000, 0);
  EXPECT_TRUE(cache.contains(a->PublicKey));
  // Online, and heard from where the other device sends.
  EXPECT_TRUE(pb.Online);
  EXPECT_EQ(pb.Endpoint, "127.0.0.1:51821");
  EXPECT_EQ(cache.at(a->PublicKey).Endpoint, "127.0.0.1:51820");

  // A device that goes away is simply no longer listed.
  devices_[1].reset();
  for (int i = 0; i < 100 && testing_host::Exists("/var/run/wireguard/wgb.sock"); ++i) ::usleep(20000);
  ::unlink("/var/run/wireguard/wgb.sock");  // killed hard, it may leave the file
  auto after = device::GetWGCache();
  EXPECT_EQ(after.size(), 1u);
  EXPECT_TRUE(after.contains(b->PublicKey));
}

// A device holding as many peers as the largest configuration file keeps
// (20,000, each with a preshared key: some 6 MB of answer) is listed whole.
// No endpoints: the down device would log a failed send for each, into a
// pipe this test does not read.
TEST_F(WireGuardGoTest, ADeviceWithTheLargestConfigurationsPeersIsListed) {
  constexpr int kPeers = 20'000;
  std::mt19937_64 draw(11);
  auto key = [&] {
    unsigned char bytes[32];
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(draw());
    return lib::text::Base64(bytes, sizeof bytes);
  };
  std::string conf = "[Interface]\nPrivateKey = " + config::NewKeyPair()->PrivateKey + "\nListenPort = 51830\n";
  for (int i = 0; i < kPeers; ++i) {
    int host = i + 2;
    conf += "[Peer]\nPublicKey = " + key() + "\nPresharedKey = " + key() + "\nAllowedIPs = 10.6." +
            std::to_string(host / 256) + "." + std::to_string(host % 256) + "/32\n";
  }
  ASSERT_TRUE(testing_host::WriteFile("/run/tarnvel-test/big.conf", conf, 0600));
  ASSERT_TRUE(StartDevice("wgc"));
  auto set = host::RunArgvCombined({"/usr/bin/wg", "setconf", "wgc", "/run/tarnvel-test/big.conf"},
                                    host::Limit(120'000));
  ASSERT_TRUE(set.ok()) << set.error << ": " << set.output;
  auto listed = lib::wgctrl::Client::Open().Devices();
  ASSERT_EQ(listed.skipped, std::vector<std::string>{});
  ASSERT_EQ(listed.devices.size(), 1u);
  EXPECT_EQ(listed.devices[0].Peers.size(), static_cast<size_t>(kPeers));
}

// A userspace daemon that accepts its control connection and never answers
// costs only its own entry: the working device beside it is still listed and
// shows as running, and the hung one is named in the log.
TEST_F(WireGuardGoTest, AHungDeviceHidesNoOther) {
  ASSERT_TRUE(StartDevice("wga"));
  int hung = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = "/var/run/wireguard/hung.sock";
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(hung, 8), 0);  // connections wait in the backlog, unanswered

  auto listing = lib::wgctrl::Client::Open().Devices();
  ASSERT_EQ(listing.devices.size(), 1u);
  EXPECT_EQ(listing.devices[0].Name, "wga");
  ASSERT_EQ(listing.skipped.size(), 1u);
  EXPECT_NE(listing.skipped[0].find("hung"), std::string::npos) << listing.skipped[0];

  testing_host::LogCapture capture;
  EXPECT_TRUE(device::IsWgRunning(device::ReadWgDevices(), "wga"));
  EXPECT_TRUE(device::IsWgRunning(device::ReadWgDevices(), "wga"));
  const std::string log = capture.Text();
  EXPECT_NE(log.find("WireGuard device left out: "), std::string::npos) << log;
  EXPECT_EQ(log.find("left out"), log.rfind("left out")) << "logged once while it stays the same: " << log;
  ::close(hung);
}

}  // namespace
