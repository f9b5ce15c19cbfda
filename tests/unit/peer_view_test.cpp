// What the peer page and downloads share: the configuration name and the client view.
#include "handlers/peer_view.h"

#include <gtest/gtest.h>

#include "tests/support/peer_record.h"

namespace {

// ASCII letters are lower-cased, a space or an asterisk becomes a hyphen, and dots, slashes,
// apostrophes and non-ASCII bytes are dropped. So "Bob's iPhone *2" loses its apostrophe and gets
// one hyphen for the space and one for the asterisk: "bobs-iphone--2". The stem can come out
// empty.
TEST(ConfigName, FileNameStemOfAPeerName) {
  const std::pair<std::string, std::string> cases[] = {
      {"Bob's iPhone *2", "bobs-iphone--2"},
      {"***", "---"},
      {"\xC3\x84\xC3\x96\xC3\x9C", ""},  // only non-ASCII letters
      {"Laptop \xC3\x84", "laptop-"},
      {"a_b-C.conf/../x", "a_b-cconfx"},
      {"bad\xFF" "byte", "badbyte"},
      {"", ""},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(handlers::ConfigName(name), stem) << name;
}

TEST(ClientConf, ThePeerWithTheServersDnsAndTheServerAsItsPeer) {
  config::Config c;
  c.WgSelf = testing_host::Server(
      {.id = "s", .address = "10.6.0.1", .network = "10.6.0.0/24", .fqdn = "vpn.example.org", .publicKey = "SPUB"});
  c.WgSelf.DNS = "10.6.0.1";
  config::WgPeer p = testing_host::Client(
      {.id = "p", .name = "Phone", .address = "10.6.0.2", .publicKey = "PPUB", .privateKey = "PPRIV"});
  p.DNS = "9.9.9.9";
  c.WgPeers = {p};
  std::string text = handlers::ClientConf(c, p);
  EXPECT_EQ(text, std::string("[Interface] # Phone\nPrivateKey = PPRIV\n# PublicKey = PPUB\n"
                               "Address = 10.6.0.2\nDNS = 10.6.0.1\n\n"
                               "[Peer] # WG Server\nPublicKey = SPUB\nAllowedIPs = 10.6.0.0/24\n"
                               "Endpoint = vpn.example.org:51820\n\n"))
      << text;
}

}  // namespace
