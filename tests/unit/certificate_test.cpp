// The HTTPS certificate: the made one verifies against itself with openssl and
// names what it was given, is stored with its key 0600, kept while the host's
// addresses change and made again, with the same key, when a name the
// administrator chose changes; the administrator's own pair is used and never
// written, a broken one refused naming why.
#include "internal/https/certificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "config/settings.h"
#include "internal/https/cert_files.h"
#include "lib/process/process.h"
#include "lib/x509/x509.h"
#include "tests/support/fake_host.h"

namespace {

namespace fs = std::filesystem;
using testing_host::ReadFile;
using testing_host::WriteFile;

// Runs the openssl program with the given arguments and waits at most 30 seconds. The list is
// taken by value, so putting the program's name in front changes this copy alone. The output comes
// back combined, and some tests compare the whole of it, so one extra warning line would fail
// them.
lib::process::Result Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return lib::process::Run(args, lib::process::Output::Combined, {.timeout = std::chrono::seconds(30)});
}

// One of each kind a certificate can name: loopback, private and link-local addresses, a bare host
// name and dotted names. The link-local one stays in here because these go to MadePair directly;
// leaving such addresses out is the work of CertNamesOf.
const std::vector<std::string> kNames = {"127.0.0.1", "::1", "10.1.2.3", "fe80::1", "board", "board.local",
                                         "vpn.example.net"};

// Gives each test an empty directory and points config::ConfigFile into it. That variable is
// shared by the whole process, so SetUp must set it before a test asks for a certificate or key
// path.
class TlsCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests running at the same time in separate
    // directories.
    dir_ = fs::temp_directory_path() / ("tarnvel-tls-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left a directory under the same process id; an old
    // pair in it would be found as the stored one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config::ConfigFile = (dir_ / "tarnvel.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Names are lowercased, lose a final dot, brackets and zone, and come out sorted without
// duplicates: "Board.Local." and "board.local" become one entry, after "board". The last case
// holds what is dropped without an error; its 254 letters exceed both the 63 of a DNS label and
// the 253 of a whole name.
TEST(TlsCertNames, OneFormPerName) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"Board.Local.", "board.local", "BOARD"}, {"board", "board.local"}},
      {{"[2001:DB8::1]", "2001:db8:0::1", "fe80::1%eth0"}, {"2001:db8::1", "fe80::1"}},
      {{"::ffff:10.0.0.1", "10.0.0.1"}, {"10.0.0.1"}},
      {{"", "a b", "-x.example", "x..example", "under_score", std::string(254, 'a')}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(https::CanonicalNames(c.in), c.out);
}

// The names only the administrator changes are required; the host's
// addresses now go into a certificate made now, link-local ones left out.
TEST(TlsCertNames, RequiredAreTheAdministratorsNamesAndAddressesOnlyMade) {
  struct Case {
    std::string what;
    std::function<void(config::Config&)> set;
    std::vector<std::string> added;  // to the required names (and so to the made ones)
  } cases[] = {
      {"nothing set", [](config::Config&) {}, {}},
      {"public name", [](config::Config& c) { c.WgSelf.FQDN = "vpn.example.net"; }, {"vpn.example.net"}},
      {"public name with port", [](config::Config& c) { c.WgSelf.FQDN = "vpn.example.net:51820"; }, {"vpn.example.net"}},
      {"public address", [](config::Config& c) { c.WgSelf.FQDN = "203.0.113.7:51820"; }, {"203.0.113.7"}},
      {"public IPv6", [](config::Config& c) { c.WgSelf.FQDN = "[2001:db8::7]:51820"; }, {"2001:db8::7"}},
      {"bare public IPv6", [](config::Config& c) { c.WgSelf.FQDN = "2001:db8::7"; }, {"2001:db8::7"}},
      {"no name at all", [](config::Config& c) { c.WgSelf.FQDN = "not a name"; }, {}},
      {"tunnel address", [](config::Config& c) { c.WgSelf.Address = "10.6.0.1"; }, {"10.6.0.1"}},
      {"tunnel address with prefix", [](config::Config& c) { c.WgSelf.Address = "10.6.0.1/24"; }, {"10.6.0.1"}},
      {"tunnel addresses of both families", [](config::Config& c) { c.WgSelf.Address = "10.6.0.1, FD00::1/64"; },
       {"10.6.0.1", "fd00::1"}},
      {"listen on all", [](config::Config& c) { c.HttpListen = "0.0.0.0:8000"; c.HttpsListen = "[::]:8443"; }, {}},
      {"listen on one", [](config::Config& c) { c.HttpListen = "192.168.1.10:8000"; }, {"192.168.1.10"}},
      {"HTTPS on one", [](config::Config& c) { c.HttpsListen = "[2001:db8::5]:8443"; }, {"2001:db8::5"}},
  };
  const std::vector<std::string> base = {"127.0.0.1", "::1", "board", "board.local", "localhost"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config::Config cfg;
    c.set(cfg);
    https::CertNameSet names = https::CertNamesOf(
        "board", {"127.0.0.1", "10.0.0.5", "::1", "fe80::1", "169.254.3.4", "2001:db8:1::99"}, cfg);
    std::vector<std::string> required = base;
    required.insert(required.end(), c.added.begin(), c.added.end());
    // Only the expected side is put in canonical form, so CertNamesOf itself has to return its
    // lists sorted and without duplicates.
    EXPECT_EQ(names.required, https::CanonicalNames(required));
    std::vector<std::string> made = required;
    made.insert(made.end(), {"10.0.0.5", "2001:db8:1::99"});
    EXPECT_EQ(names.made, https::CanonicalNames(made));
  }
}

TEST_F(TlsCertTest, MadeCertificateVerifiesAgainstItselfAndNamesTheHost) {
  // The same list serves as the required names and as the made ones, so the names read back from
  // the certificate below must equal it exactly.
  auto served = https::MadePair({https::CanonicalNames(kNames), https::CanonicalNames(kNames)});
  ASSERT_TRUE(served) << served.error().reason;
  EXPECT_TRUE(served->made);
  EXPECT_FALSE(served->own);
  const std::string cert = https::MadeCertPath();
  EXPECT_EQ(ReadFile(cert), served->pair.certPem);
  EXPECT_EQ(ReadFile(https::MadeKeyPath()), served->pair.keyPem);
  struct stat st {};
  ASSERT_EQ(::stat(https::MadeKeyPath().c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // 0600 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The certificate is given both as the trusted authority and as the one to check, so no other
  // issuer is needed for it to verify.
  auto verify = Openssl({"verify", "-CAfile", cert, cert});
  EXPECT_TRUE(verify.ok()) << verify.output;
  EXPECT_EQ(verify.output, cert + ": OK\n");
  auto text = Openssl({"x509", "-in", cert, "-noout", "-text"});
  ASSERT_TRUE(text.ok()) << text.output;
  // openssl prints IPv6 addresses in capitals with every group written out. The comma after
  // "DNS:board" matters: without it the text would also be found inside "DNS:board.local".
  for (const char* shown : {"IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1", "IP Address:10.1.2.3",
                            "IP Address:FE80:0:0:0:0:0:0:1", "DNS:board,", "DNS:board.local",
                            "DNS:vpn.example.net", "ASN1 OID: prime256v1", "ecdsa-with-SHA256",
                            "CA:FALSE", "Digital Signature", "TLS Web Server Authentication", "Version: 3"}) {
    EXPECT_NE(text.output.find(shown), std::string::npos) << shown << "\n" << text.output;
  }
  // The fingerprint is compared with openssl's own line, so ours has to use the same digits,
  // capitals and separators.
  auto fingerprint = Openssl({"x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
  EXPECT_EQ(fingerprint.output, "sha256 Fingerprint=" + served->fingerprint + "\n");
  EXPECT_EQ(https::CertNames(served->pair.certPem), https::CanonicalNames(kNames));
  EXPECT_FALSE(https::CertExpired(served->pair.certPem));
}

// The host's addresses change (DHCP, a temporary IPv6 address, the tunnel's
// device coming up): the certificate stays. A name the administrator chose
// changes: a new certificate naming it, for the same key.
TEST_F(TlsCertTest, AnAddressChangeKeepsTheCertificateANameChangeRemakesItWithTheSameKey) {
  config::Config cfg;
  cfg.HttpListen = "0.0.0.0:8000";
  cfg.WgSelf.Address = "10.6.0.1";
  cfg.WgSelf.FQDN = "vpn.example.net:51820";
  auto first = https::MadePair(https::CertNamesOf("board", {"127.0.0.1", "::1", "10.1.2.3", "fe80::1"}, cfg));
  ASSERT_TRUE(first) << first.error().reason;
  EXPECT_TRUE(first->made);
  EXPECT_EQ(https::CertNames(first->pair.certPem),
            https::CanonicalNames({"127.0.0.1", "::1", "localhost", "board", "board.local", "10.1.2.3",
                                   "10.6.0.1", "vpn.example.net"}));
  const std::string keyFile = ReadFile(https::MadeKeyPath());

  for (const std::vector<std::string>& now : std::vector<std::vector<std::string>>{
           {"127.0.0.1", "::1", "10.1.2.4"},                                  // a new address from DHCP
           {"127.0.0.1", "::1", "10.1.2.4", "2001:db8::1:abcd", "10.6.0.1"},  // temporary IPv6, tunnel up
           {"127.0.0.1", "::1"}}) {                                           // no network at all
    auto kept = https::MadePair(https::CertNamesOf("board", now, cfg));
    ASSERT_TRUE(kept) << kept.error().reason;
    EXPECT_FALSE(kept->made) << now.size();
    // An equal fingerprint shows it is the very same certificate, not a new one with the same
    // names.
    EXPECT_EQ(kept->fingerprint, first->fingerprint);
  }

  // The stored certificate does not name vpn.example.org, which is now required, so it no longer
  // covers the list and has to be made again.
  cfg.WgSelf.FQDN = "vpn.example.org";
  auto renamed = https::MadePair(https::CertNamesOf("board", {"127.0.0.1", "::1", "10.1.2.4"}, cfg));
  ASSERT_TRUE(renamed) << renamed.error().reason;
  EXPECT_TRUE(renamed->made);
  EXPECT_NE(renamed->fingerprint, first->fingerprint);
  EXPECT_EQ(ReadFile(https::MadeCertPath()), renamed->pair.certPem);
  EXPECT_EQ(ReadFile(https::MadeKeyPath()), keyFile);  // the same key, not even rewritten
  // The new certificate is matched with the key held in memory since the first call, which can
  // succeed only if its public key did not change.
  EXPECT_TRUE(https::CheckCertPair({renamed->pair.certPem, first->pair.keyPem}));
  auto names = https::CertNames(renamed->pair.certPem);
  ASSERT_TRUE(names);
  EXPECT_TRUE(std::binary_search(names->begin(), names->end(), "vpn.example.org"));
  EXPECT_TRUE(std::binary_search(names->begin(), names->end(), "10.1.2.4"));
  EXPECT_FALSE(std::binary_search(names->begin(), names->end(), "vpn.example.net"));
  // A name dropped (the public name cleared) leaves a certificate that names
  // every one still required: kept.
  cfg.WgSelf.FQDN.clear();
  auto cleared = https::MadePair(https::CertNamesOf("board", {"127.0.0.1", "::1"}, cfg));
  ASSERT_TRUE(cleared) << cleared.error().reason;
  EXPECT_FALSE(cleared->made);

  // A damaged stored key is ours to replace: a new pair.
  WriteFile(https::MadeKeyPath(), "damaged");
  // The certificate file still covers every required name here, so names alone do not decide: the
  // key stored beside it must fit too.
  auto repaired = https::MadePair(https::CertNamesOf("board", {"127.0.0.1", "::1"}, cfg));
  ASSERT_TRUE(repaired) << repaired.error().reason;
  EXPECT_TRUE(repaired->made);
  // Both halves are read from disk, so the new pair was stored as well as returned. The old key
  // was overwritten above, which is why this one has to differ from it.
  EXPECT_TRUE(https::CheckCertPair({ReadFile(https::MadeCertPath()), ReadFile(https::MadeKeyPath())}));
  EXPECT_NE(ReadFile(https::MadeKeyPath()), keyFile);
}

TEST_F(TlsCertTest, OwnPairIsServedAndNeverWritten) {
  // OwnPair answers in two layers: the outer one is empty when neither file exists, and the inner
  // one holds either the pair or the error that refuses it.
  EXPECT_FALSE(https::OwnPair());  // none given
  auto own = https::MakeSelfSignedCert({"console.example"}, "console.example");
  ASSERT_TRUE(own) << own.error().reason;
  WriteFile(https::OwnCertPath(), own->certPem);
  WriteFile(https::OwnKeyPath(), own->keyPem);
  // The second round shows that reading the pair once changes nothing for the next call.
  for (int round = 0; round < 2; ++round) {
    auto chosen = https::OwnPair();
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_TRUE((*chosen)->own);
    EXPECT_EQ((*chosen)->pair.certPem, own->certPem);
    EXPECT_EQ((*chosen)->pair.keyPem, own->keyPem);
    EXPECT_EQ((*chosen)->fingerprint, lib::x509::Fingerprint(own->certPem));
  }
  EXPECT_EQ(ReadFile(https::OwnCertPath()), own->certPem);
  EXPECT_EQ(ReadFile(https::OwnKeyPath()), own->keyPem);
  // With an own pair in place no made pair may appear beside it.
  EXPECT_FALSE(fs::exists(https::MadeCertPath()));
  EXPECT_FALSE(fs::exists(https::MadeKeyPath()));
}

TEST_F(TlsCertTest, BrokenOwnPairIsRefusedSayingWhy) {
  // Two sound pairs, so that the key of one can be put with the certificate of the other: each
  // half parses and only the match fails.
  auto one = https::MakeSelfSignedCert({"a.example"}, "a");
  auto other = https::MakeSelfSignedCert({"b.example"}, "b");
  ASSERT_TRUE(one && other);
  struct Case {
    const char* what;
    std::optional<std::string> cert, key;  // nullopt: no file
    std::string why;
  } cases[] = {
      {"certificate alone", one->certPem, std::nullopt, "no such file or directory"},
      {"key alone", std::nullopt, one->keyPem, "no such file or directory"},
      {"certificate that does not parse", "-----BEGIN CERTIFICATE-----\nAAAA\n", one->keyPem,
       "the certificate does not parse"},
      {"key that does not parse", one->certPem, "not a key", "the key does not parse"},
      {"another certificate's key", one->certPem, other->keyPem, "the key is not the certificate's"},
      {"a key given for the certificate", one->keyPem, one->keyPem, "the certificate does not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files of the case before must go first, or "key alone" would find the certificate written
    // for "certificate alone". Removing a file that is not there is no error.
    fs::remove(https::OwnCertPath());
    fs::remove(https::OwnKeyPath());
    if (c.cert) WriteFile(https::OwnCertPath(), *c.cert);
    if (c.key) WriteFile(https::OwnKeyPath(), *c.key);
    auto chosen = https::OwnPair();
    // One file of the two is enough to count as an own pair given. The outer layer is then filled
    // and the inner one holds the error, so a half-installed pair is reported and not taken for
    // none.
    ASSERT_TRUE(chosen);
    ASSERT_FALSE(*chosen);
    const std::string& why = chosen->error().reason;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // Whatever the cause, the message has to name the certificate's file and go on to a second
    // item, besides giving the reason.
    EXPECT_NE(why.find("tarnvel-https-own.crt and "), std::string::npos) << why;
    // For a file the case left out, this counts on ReadFile giving empty text, so it shows that
    // OwnPair neither filled in the missing half nor changed the broken one.
    EXPECT_EQ(ReadFile(https::OwnCertPath()), c.cert.value_or(""));
    EXPECT_EQ(ReadFile(https::OwnKeyPath()), c.key.value_or(""));
    // A refused own pair must not lead to a made certificate being written in its place.
    EXPECT_FALSE(fs::exists(https::MadeCertPath()));
  }
}

}  // namespace
