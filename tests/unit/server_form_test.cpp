// The server page's form read and checked on its own, without the host: the
// fields as stored, the refused ones by name, and the keys settled.
#include "handlers/server_form.h"
#include "handlers/reach_fields.h"

#include <gtest/gtest.h>

#include "config/identity.h"
#include "tests/support/form_post.h"

namespace {

using testing_support::FormPost;

// A key as a form sends it: + / = percent-escaped.
std::string Encoded(const std::string& key) {
  std::string out;
  for (char ch : key) out += ch == '+' ? "%2B" : ch == '/' ? "%2F" : ch == '=' ? "%3D" : std::string(1, ch);
  return out;
}

config::Config Stored() {
  config::Config c;
  c.WgInterface = "wg0";
  return c;
}

TEST(ReadServerPost, ReadsTheFieldsAsTheyAreStored) {
  auto pair = config::NewKeyPair();
  ASSERT_TRUE(pair);
  handlers::PostedServerForm p = handlers::ReadServerPost(
      FormPost("name=+Home%0A&networkcidr=10.7.0.0%2F24&address=10.7.0.1&fqdn=vpn.example.com&dns=1.1.1.1"
           "&allowedips=10.7.0.0%2F24&postup=a%0Ab&autostart=true&privatekey=" +
           Encoded(pair->PrivateKey)),
      Stored());
  EXPECT_TRUE(p.errors.empty());
  EXPECT_EQ(p.form.name, "Home");
  EXPECT_EQ(p.form.wginterface, "wg0");  // none sent: the stored one
  EXPECT_EQ(p.form.listenport, config::kDefaultListenPort);
  EXPECT_EQ(p.form.postup, "a\nb");  // multi-line fields as sent
  EXPECT_TRUE(p.form.autostart);
  ASSERT_TRUE(p.keys);
  EXPECT_EQ(p.keys->PrivateKey, pair->PrivateKey);
  EXPECT_EQ(p.keys->PublicKey, pair->PublicKey);
}

// The IPv6 masquerade switch: off sends nothing but the form's marker; a form
// without the switch (one from before it) keeps what is stored.
TEST(ReadServerPost, TheMasqueradeSwitchOrTheStoredChoice) {
  struct Case {
    const char* body;
    const char* stored;
    const char* want;
  } cases[] = {
      {"masquerade6-shown=1&masquerade6=on", "off", ""},
      {"masquerade6-shown=1", "", "off"},
      {"", "off", "off"},
      {"", "", ""},
      {"masquerade6=on", "off", "off"},  // no marker: not this form's switch
  };
  for (const Case& c : cases) {
    config::Config stored = Stored();
    stored.Masquerade6 = c.stored;
    EXPECT_EQ(handlers::ReadServerForm(FormPost(std::string("name=x&") + c.body), stored).masquerade6, c.want) << c.body;
  }
}

TEST(ReadServerPost, NamesEachRefusedFieldAndSettlesNoKeysWhenOneIsRefused) {
  const std::string good = "networkcidr=10.7.0.0%2F24&address=10.7.0.1";
  struct Case {
    std::string body;
    std::string field;
  };
  const Case cases[] = {
      {good + "&listenport=0", "listenport"},
      {good + "&wginterface=bad%2Fname", "wginterface"},
      {good + "&fqdn=-bad-", "fqdn"},
      {good + "&dns=1.1.1.1%2C+x", "dns"},
      {good + "&allowedips=10.7.0.1%2F24", "allowedips"},
      {"networkcidr=10.7.0.0%2F24&address=nowhere", "address"},
      {"networkcidr=0.0.0.0%2F0&address=10.7.0.1", "networkcidr"},
      {good + "&privatekey=short", "privatekey"},
      {good + "&publickey=short", "publickey"},
  };
  for (const Case& c : cases) {
    handlers::PostedServerForm p = handlers::ReadServerPost(FormPost(c.body), Stored());
    EXPECT_EQ(p.errors.size(), 1u) << c.body;
    EXPECT_TRUE(p.errors.contains(c.field)) << c.body;
    bool keyField = c.field == "privatekey" || c.field == "publickey";
    EXPECT_EQ(p.keys.has_value(), !keyField) << c.body;
  }
}

TEST(ReadServerPost, EmptyKeyFieldsGiveANewPairAndANewInterfaceNameIsLeftToTheHostCheck) {
  handlers::PostedServerForm p =
      handlers::ReadServerPost(FormPost("networkcidr=10.7.0.0%2F24&address=10.7.0.1&wginterface=wg7"), Stored());
  EXPECT_TRUE(p.errors.empty());
  EXPECT_EQ(p.form.wginterface, "wg7");
  ASSERT_TRUE(p.keys);
  EXPECT_TRUE(handlers::IsWgKey(p.keys->PrivateKey));
  EXPECT_EQ(config::PublicKeyOf(p.keys->PrivateKey).value_or(""), p.keys->PublicKey);
}

// The home networks as stored: none while they are the ones detected, in
// whatever order the host lists them; else canonical, as typed.
TEST(StoredHomeNetworks, NoneWhileTheyAreTheDetectedOnes) {
  const std::vector<std::string> detected = {"192.168.1.0/24", "2001:db8:60::/64", "2001:db8:61::/64"};
  struct Case {
    std::string typed, stored;
  };
  const std::vector<Case> cases = {
      {"192.168.1.0/24, 2001:db8:60::/64, 2001:db8:61::/64", ""},
      {"2001:db8:61::/64, 192.168.1.0/24, 2001:DB8:60::1/64", ""},
      {"", ""},
      {"192.168.1.0/24", "192.168.1.0/24"},
      {"192.168.1.0/24, 2001:db8:60::/64, fd00:7::9/64", "192.168.1.0/24, 2001:db8:60::/64, fd00:7::/64"},
  };
  for (const Case& k : cases) EXPECT_EQ(handlers::StoredHomeNetworks(k.typed, detected), k.stored) << k.typed;
}

}  // namespace
