// What the peer page and downloads share: the configuration name and the client view.
#include "handlers/peer_view.h"

#include <gtest/gtest.h>

namespace {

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
  c.WgSelf.ID = "s";
  c.WgSelf.Name = "WG Server";
  c.WgSelf.PublicKey = "SPUB";
  c.WgSelf.AllowedIPs = "10.6.0.0/24";
  c.WgSelf.DNS = "10.6.0.1";
  c.WgSelf.Enabled = true;
  c.WgSelf.FQDN = "vpn.example.org";
  c.WgSelf.ListenPort = "51820";
  config::WgPeer p;
  p.ID = "p";
  p.Name = "Phone";
  p.PrivateKey = "PPRIV";
  p.PublicKey = "PPUB";
  p.Address = "10.6.0.2";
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
