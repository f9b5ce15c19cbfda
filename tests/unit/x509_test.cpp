// PEM certificates and keys read as a pair: a chain in order, the reasons a
// pair is refused, and the fingerprint of the first certificate.
#include "lib/x509/x509.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/tls_client.h"

namespace {

using testing_support::MakePemPair;
using testing_support::PemPair;

// Builds PEM pairs with a helper, passes them to ReadPair and checks either the parsed chain or
// the exact refusal text. Certificates are compared by fingerprint, taken from the PEM text on one
// side and from the parsed object on the other. The last test pins down the fingerprint's own
// format.
TEST(ReadPair, TheChainInOrderAndItsKey) {
  PemPair leaf = MakePemPair("leaf");
  PemPair other = MakePemPair("intermediate");
  auto pair = lib::x509::ReadPair(leaf.cert + other.cert, leaf.key);
  ASSERT_TRUE(pair) << pair.error().reason;
  ASSERT_EQ(pair->chain.size(), 2u);
  EXPECT_EQ(lib::x509::Fingerprint(pair->chain[0].get()), lib::x509::Fingerprint(leaf.cert));
  EXPECT_EQ(lib::x509::Fingerprint(pair->chain[1].get()), lib::x509::Fingerprint(other.cert));
  // Without this, a Fingerprint that gave the same text for every certificate would pass the two
  // checks above.
  EXPECT_NE(lib::x509::Fingerprint(leaf.cert), lib::x509::Fingerprint(other.cert));
}

TEST(ReadPair, RefusedSayingWhy) {
  PemPair one = MakePemPair("one");
  PemPair other = MakePemPair("other");
  PemPair locked = MakePemPair("locked", "secret");
  // In the last row both halves parse on their own, so only the comparison of key with certificate
  // can refuse it.
  const struct {
    const char* what;
    std::string cert, key, why;
  } cases[] = {
      {"no certificate", "", one.key, "the certificate does not parse"},
      {"garbage certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n", one.key, "the certificate does not parse"},
      {"a key for the certificate", one.key, one.key, "the certificate does not parse"},
      {"cut short", one.cert.substr(0, one.cert.size() / 2), one.key, "the certificate does not parse"},
      {"no key", one.cert, "", "the key does not parse"},
      {"a certificate for the key", one.cert, one.cert, "the key does not parse"},
      {"key under a passphrase", locked.cert, locked.key, "the key does not parse"},
      {"another certificate's key", one.cert, other.key, "the key is not the certificate's"},
  };
  for (const auto& c : cases) {
    auto pair = lib::x509::ReadPair(c.cert, c.key);
    // Stops the test at the first accepted pair, since error() may be read only after a refusal.
    ASSERT_FALSE(pair) << c.what;
    EXPECT_EQ(pair.error().reason, c.why) << c.what;
  }
}

TEST(Fingerprint, ThirtyTwoUpperCaseHexPairs) {
  std::string fp = lib::x509::Fingerprint(MakePemPair("fp").cert);
  // 64 digits and 31 colons make 95: each pair takes three characters, except the last, which has
  // no colon after it.
  ASSERT_EQ(fp.size(), 32u * 3 - 1);
  for (size_t i = 0; i < fp.size(); ++i) {
    char c = fp[i];
    if (i % 3 == 2) {
      EXPECT_EQ(c, ':') << fp;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << fp;
    }
  }
  EXPECT_EQ(lib::x509::Fingerprint(std::string_view("not a certificate")), "");
  EXPECT_EQ(lib::x509::Fingerprint(static_cast<X509*>(nullptr)), "");
}

}  // namespace
