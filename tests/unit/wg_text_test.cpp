// WireGuard configuration text: the client and server views, their edge
// cases, and the reference file under /etc/wireguard (in a private mount
// namespace, never the host's).
#include "internal/wgconf/reference_file.h"
#include "internal/wgconf/wg_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "config/settings.h"
#include "tests/support/fake_host.h"
#include "tests/support/peer_record.h"
#include "tests/support/reason.h"

using testing_support::ReasonOf;

namespace {

// The name "WG Server" and listen port 51820 that the tests below expect are not set here. They
// come from the defaults of testing_host::Server, so a change there breaks the exact-text
// comparisons.
config::WgPeer Server() {
  return testing_host::Server({.id = "server00000000000000", .address = "192.168.99.1",
                               .network = "192.168.99.0/24", .fqdn = "203.0.113.10", .publicKey = "SPUB",
                               .privateKey = "SPRIV"});
}

// The phone is given no FQDN, which is why the server's view of it has no Endpoint line.
config::WgPeer Phone() {
  config::WgPeer p = testing_host::Client(
      {.id = "phone000000000000000", .name = "Phone", .address = "192.168.99.2", .publicKey = "PPUB",
       .privateKey = "PPRIV"});
  p.ListenPort = "51820";
  // The keep-alive line comes from the record of the peer being described: this 25 shows up in the
  // server's file under "# Phone", and not in the phone's own file.
  p.PersistentKeepalive = "25";
  return p;
}

TEST(GenerateWGConf, TypicalClientView) {
  EXPECT_EQ(wgconf::GenerateWGConf(Phone(), {Server()}),
            "[Interface] # Phone\n"
            "PrivateKey = PPRIV\n"
            "# PublicKey = PPUB\n"
            "Address = 192.168.99.2\n"
            "ListenPort = 51820\n"
            "\n"
            "[Peer] # WG Server\n"
            "PublicKey = SPUB\n"
            "AllowedIPs = 192.168.99.0/24\n"
            "Endpoint = 203.0.113.10:51820\n"
            "\n");
}

TEST(GenerateWGConf, ServerViewWithDnsAndCommands) {
  config::WgPeer s = Server();
  s.DNS = "1.1.1.1";
  // Commands are stored as one text and written one PostUp line each. The empty line between the
  // two CRLF pairs gives no line, the carriage returns are dropped and the three leading spaces
  // trimmed, so two lines come out.
  s.PostUp = "iptables -A FORWARD -i wg0 -j ACCEPT\r\n\r\n   ip route add 10.0.0.0/8 dev eth0\r\n";
  // Nothing but blanks and line breaks: no PreDown line may appear, not even an empty one.
  s.PreDown = " \n \n";
  config::WgPeer off = Phone();
  // An ID of its own, so that only the Enabled flag can be the reason this peer is left out.
  off.ID = "off00000000000000000";
  off.Enabled = false;
  config::WgPeer same = Phone();
  // The opposite case: enabled, but with the server's own ID. A configuration must not list its
  // owner as a peer, and the ID is what decides it.
  same.ID = s.ID;
  EXPECT_EQ(wgconf::GenerateWGConf(s, {Phone(), off, same}),
            "[Interface] # WG Server\n"
            "PrivateKey = SPRIV\n"
            "# PublicKey = SPUB\n"
            "Address = 192.168.99.1\n"
            "ListenPort = 51820\n"
            "DNS = 1.1.1.1\n"
            "PostUp = iptables -A FORWARD -i wg0 -j ACCEPT\n"
            "PostUp = ip route add 10.0.0.0/8 dev eth0\n"
            "\n"
            "[Peer] # Phone\n"
            "PublicKey = PPUB\n"
            "AllowedIPs = 192.168.99.2/32\n"
            "PersistentKeepalive = 25\n"
            "\n");
}

// Each case changes the described peer and checks the whole text, so a line that should be absent
// fails the test just as a wrong one does.
TEST(GenerateWGConf, OptionalLinesOfAPeer) {
  struct Case {
    std::string name, fqdn, port, keepalive, address;
    std::string peerLines;  // after the PublicKey and AllowedIPs lines
    std::string addressLine;
  };
  // A host or keep-alive of a single character counts as not set: "h" gives no Endpoint and "7" no
  // PersistentKeepalive, the same as "0", while "25" is written. An empty address still leaves its
  // line, with the blank after the equals sign.
  const Case cases[] = {
      {"one-character host", "h", "51820", "", "10.0.0.2", "", "Address = 10.0.0.2\n"},
      {"host without port: the default one", "vpn.example.org", "", "", "10.0.0.2",
       "Endpoint = vpn.example.org:51820\n", "Address = 10.0.0.2\n"},
      {"IPv6 address in brackets", "2001:db8::1", "51821", "", "10.0.0.2",
       "Endpoint = [2001:db8::1]:51821\n", "Address = 10.0.0.2\n"},
      {"keep-alive 0", "", "1", "0", "", "", "Address = \n"},
      {"keep-alive 7", "", "1", "7", "", "", "Address = \n"},
      {"keep-alive 25", "", "1", "25", "", "PersistentKeepalive = 25\n", "Address = \n"},
  };
  for (const Case& c : cases) {
    config::WgPeer self = Phone();
    self.Address = c.address;
    // An empty port drops the ListenPort line, which is why the expected text goes straight from
    // the address to the empty line.
    self.ListenPort = "";
    config::WgPeer other = Server();
    other.FQDN = c.fqdn;
    other.ListenPort = c.port;
    other.PersistentKeepalive = c.keepalive;
    std::string want = "[Interface] # Phone\nPrivateKey = PPRIV\n# PublicKey = PPUB\n" + c.addressLine +
                       "\n[Peer] # WG Server\nPublicKey = SPUB\nAllowedIPs = 192.168.99.0/24\n" +
                       c.peerLines + "\n";
    EXPECT_EQ(wgconf::GenerateWGConf(self, {other}), want) << c.name;
  }
}

TEST(GenerateWGConf, NoPeerSectionLeavesTheEmptyLine) {
  config::WgPeer s = Server();
  s.ListenPort = "";
  // The empty line closes the interface section itself, so it stays with no peers to separate.
  EXPECT_EQ(wgconf::GenerateWGConf(s, {}),
            "[Interface] # WG Server\nPrivateKey = SPRIV\n# PublicKey = SPUB\nAddress = 192.168.99.1\n\n");
}

// A line break stored in a one-line value (a hand-edited file) must never
// start a line of its own: it would add a command to the client's profile.
TEST(GenerateWGConf, LineBreaksInOneLineValuesBecomeSpaces) {
  config::WgPeer p = Phone();
  // Each break character turns into one space, so the CRLF here leaves two between "x" and
  // "PostUp" in the line checked below.
  p.Name = "x\r\nPostUp = touch /tmp/owned";
  p.Address = "10.0.0.2\nDNS = 6.6.6.6";
  config::WgPeer s = Server();
  s.FQDN = "vpn\n[Peer]";
  s.AllowedIPs = "0.0.0.0/0\rPostUp = x";
  std::string text = wgconf::GenerateWGConf(p, {s});
  // The injected words may remain inside a value; what matters is that no line begins with them.
  // Hence the search includes the preceding line break.
  EXPECT_EQ(text.find("\nPostUp"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nDNS"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.find("[Interface] # x  PostUp = touch /tmp/owned\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Endpoint = vpn [Peer]:51820\n"), std::string::npos) << text;
  // Six line ends for the interface section (heading, two keys, address, port, empty line) and
  // five for the peer (heading, key, AllowedIPs, Endpoint, empty line). A break that got through
  // would make it more than 11.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11) << text;
}

// Gives each test an empty /etc/wireguard of its own, so files and moved-aside copies from one
// test cannot change the names or results of the next.
class WriteWGconfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // This has to come first and be an ASSERT: it leaves SetUp when isolation fails, before the rm
    // -rf below could reach the host's real folder.
    ASSERT_TRUE(testing_host::IsolateHostFiles(&why)) << why;
    ASSERT_EQ(::system("rm -rf /etc/wireguard"), 0);
    ::mkdir("/etc/wireguard", 0700);
  }
  static config::Config Cfg(const std::string& iface) {
    config::Config c;
    c.WgInterface = iface;
    c.WgSelf = Server();
    c.WgPeers = {Phone()};
    return c;
  }
  // Permission bits including setuid, setgid and sticky. 0 also stands for a file that cannot be
  // read by stat, so comparing with 0600 fails for a missing file too.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
};

TEST_F(WriteWGconfTest, CommentsThenServerViewInOwnerOnlyFile) {
  for (const std::string iface : {"wg0", "wg1"}) {
    config::Config c = Cfg(iface);
    EXPECT_EQ(ReasonOf(wgconf::WriteWGconf(c)), "");
    std::string path = "/etc/wireguard/" + iface + ".conf";
    EXPECT_EQ(wgconf::WgConfPath(iface), path);
    EXPECT_EQ(testing_host::ReadFile(path),
              "# This config is automatically generated by tarnvel.\n"
              "# It is for your reference only and is not used by tarnvel.\n"
              "# Any commands placed here will be overwritten.\n\n" +
                  wgconf::GenerateWGConf(c.WgSelf, c.WgPeers));
    EXPECT_EQ(Mode(path), 0600u);
  }
}

TEST_F(WriteWGconfTest, WiderFileNarrowedAndReplacedWhole) {
  // Much longer than the generated text, so writing over it without cutting it short would leave a
  // run of x at the end.
  ASSERT_TRUE(testing_host::WriteFile("/etc/wireguard/wg0.conf", std::string(5000, 'x'), 0644));
  ASSERT_EQ(::chmod("/etc/wireguard/wg0.conf", 0644), 0);
  EXPECT_EQ(ReasonOf(wgconf::WriteWGconf(Cfg("wg0"))), "");
  EXPECT_EQ(Mode("/etc/wireguard/wg0.conf"), 0600u);
  std::string text = testing_host::ReadFile("/etc/wireguard/wg0.conf");
  EXPECT_TRUE(text.starts_with("# This config")) << text;
  // Eleven x in a row, which no generated line contains.
  EXPECT_EQ(text.find('x' + std::string(10, 'x')), std::string::npos);
}

TEST_F(WriteWGconfTest, MissingFolderReportedNothingWritten) {
  ASSERT_EQ(::system("rm -rf /etc/wireguard"), 0);
  std::string err = ReasonOf(wgconf::WriteWGconf(Cfg("wg0")));
  ::mkdir("/etc/wireguard", 0700);
  EXPECT_NE(err, "");
  // The mkdir above removes nothing, so a folder and file made by the refused write would still be
  // found here.
  EXPECT_FALSE(testing_host::Exists("/etc/wireguard/wg0.conf"));
}

TEST_F(WriteWGconfTest, InterfaceNamesThatAreNoFileNameRefused) {
  // The last name has 16 characters, one more than Linux allows for an interface (15 and a
  // terminating zero). The others would leave the folder, or hold a blank or line break.
  for (const std::string iface : {"", "..", "../tarnvel", "a/b", "wg0\nx", "wg 0", "abcdefghijklmnop"}) {
    EXPECT_NE(ReasonOf(wgconf::WriteWGconf(Cfg(iface))), "") << iface;
  }
  // Where "../tarnvel" would have landed: /etc/wireguard/../tarnvel.conf.
  EXPECT_FALSE(testing_host::Exists("/etc/tarnvel.conf"));
  EXPECT_FALSE(testing_host::Exists("/etc/wireguard/.conf"));
}

// A file the console did not write (the administrator's own wg-quick file) is
// kept beside it, same bytes, mode and owner, before the reference file takes
// its place; a second one gets a name of its own and the first copy stays.
TEST_F(WriteWGconfTest, AFileTheConsoleDidNotWriteIsMovedAsideFirst) {
  const std::string path = "/etc/wireguard/wg0.conf";
  const std::string first = "[Interface]\nPrivateKey = OLDKEY\nListenPort = 51820\n";
  // Begins like the console's own heading but goes on differently, so matching "# This config"
  // alone is not enough to call a file the console's.
  const std::string second = "# This config was written by hand.\n[Interface]\n";
  ASSERT_TRUE(testing_host::WriteFile(path, first, 0640));
  // User and group differ, so swapping them while keeping the owner would show.
  ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
  testing_host::LogCapture log;
  ASSERT_EQ(ReasonOf(wgconf::WriteWGconf(Cfg("wg0"))), "");
  const std::string aside = path + ".before-tarnvel";
  EXPECT_EQ(testing_host::ReadFile(aside), first);
  struct stat st {};
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_TRUE(testing_host::ReadFile(path).starts_with("# This config is automatically generated by tarnvel.\n"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(log.Entries(),
            std::vector<std::string>{"Moved " + path + ", which tarnvel did not write, aside to " + aside + "\n"});

  // Its own file is written over with no copy.
  log.Clear();
  ASSERT_EQ(ReasonOf(wgconf::WriteWGconf(Cfg("wg0"))), "");
  EXPECT_EQ(log.Entries(), std::vector<std::string>{});
  EXPECT_FALSE(testing_host::Exists(aside + ".1"));

  // Another foreign file (an empty one too): each gets the next free name.
  for (const std::string& text : {second, std::string()}) {
    ASSERT_TRUE(testing_host::WriteFile(path, text, 0644));
    ASSERT_EQ(ReasonOf(wgconf::WriteWGconf(Cfg("wg0"))), "");
  }
  EXPECT_EQ(testing_host::ReadFile(aside), first);
  EXPECT_EQ(testing_host::ReadFile(aside + ".1"), second);
  // Checked apart from the content, as empty text alone need not prove that the copy was made.
  EXPECT_TRUE(testing_host::Exists(aside + ".2"));
  EXPECT_EQ(testing_host::ReadFile(aside + ".2"), "");
  EXPECT_FALSE(testing_host::Exists(aside + ".3"));
}

// What is not a regular file at the path is left as it is and the write
// refused with the reason: a folder, a link (to a file or to nothing), a pipe.
TEST_F(WriteWGconfTest, WhatIsNotARegularFileIsLeftAloneAndTheWriteRefused) {
  const std::string path = "/etc/wireguard/wg0.conf";
  ASSERT_TRUE(testing_host::WriteFile("/etc/wireguard/elsewhere", "mine\n", 0600));
  struct Case {
    const char* what;
    std::function<int()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"folder", [&] { return ::mkdir(path.c_str(), 0700); }, "is not a regular file"},
      {"link", [&] { return ::symlink("elsewhere", path.c_str()); }, "is a symbolic link"},
      {"dangling link", [&] { return ::symlink("nothing", path.c_str()); }, "is a symbolic link"},
      {"pipe", [&] { return ::mkfifo(path.c_str(), 0600); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    // Removes a link itself and not its target, so "elsewhere" lasts through all the cases.
    ASSERT_EQ(::system(("rm -rf " + path).c_str()), 0);
    ASSERT_EQ(c.make(), 0) << c.what;
    struct stat before {};
    // lstat looks at the link and not at what it points to; stat would fail on the dangling one.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    std::string err = ReasonOf(wgconf::WriteWGconf(Cfg("wg0")));
    EXPECT_NE(err.find(path + " " + c.reason), std::string::npos) << c.what << ": " << err;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // Same inode and mode: the object was not removed and put back, nor had its permissions
    // narrowed to 0600.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    EXPECT_FALSE(testing_host::Exists(path + ".before-tarnvel")) << c.what;
  }
  // A write that followed the link would have changed this file.
  EXPECT_EQ(testing_host::ReadFile("/etc/wireguard/elsewhere"), "mine\n");
}

// After two overlapping saves the reference file follows the last stored
// configuration, whichever request writes it last.
TEST_F(WriteWGconfTest, RefreshWritesTheStoredConfiguration) {
  // The path is a global shared with other tests in this process, so it is put back at the end.
  std::string saved = config::ConfigFile;
  config::ConfigFile = std::string(testing_host::kScratch) + "/gen-wgconfig.json";
  ::unlink(config::ConfigFile.c_str());
  config::Config stored = Cfg("wg0");
  ASSERT_EQ(stored.Save(), "");
  config::Config older = stored;
  older.WgPeers.clear();
  // Plays the slower of two saves: its outdated text, without peers, is the last one written
  // before the refresh.
  ASSERT_EQ(ReasonOf(wgconf::WriteWGconf(older)), "");
  // Takes no configuration, so what it writes has to come from the stored one and not from a
  // caller's copy.
  EXPECT_EQ(ReasonOf(wgconf::RefreshWGconf()), "");
  std::string text = testing_host::ReadFile("/etc/wireguard/wg0.conf");
  EXPECT_TRUE(text.ends_with(wgconf::GenerateWGConf(stored.WgSelf, stored.WgPeers))) << text;
  // The outdated text has no peer section, so this line shows that the refresh really replaced it.
  EXPECT_NE(text.find("[Peer] # Phone\n"), std::string::npos) << text;
  ::unlink(config::ConfigFile.c_str());
  config::ConfigFile = saved;
}

}  // namespace
