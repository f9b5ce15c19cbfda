// The server page against the real binary with a scripted host: the form and
// its shown values, each field as stored, the key table, refused keys and
// values, a save that keeps the peers and the credentials while rewriting the
// reference file, and a save that reaches the running tunnel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/peer_record.h"
#include "tests/support/wg_keys.h"
#include "lib/text/text.h"

namespace {

using testhttp::Console;
using testhttp::ElementText;

// The character references an escaped attribute value holds, read back.
std::string Unescape(std::string s) {
  const std::pair<std::string, std::string> refs[] = {
      {"&#43;", "+"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [ref, c] : refs) {
    for (size_t at = s.find(ref); at != std::string::npos; at = s.find(ref, at + 1)) s.replace(at, ref.size(), c);
  }
  return s;
}

// The value attribute of the input with this id, as the browser reads it.
std::string InputValue(const std::string& page, const std::string& id) {
  size_t at = page.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "<no input " + id + ">";
  size_t v = page.find("value=\"", at) + 7;
  return Unescape(page.substr(v, page.find('"', v) - v));
}

// The tag of the input with this id.
std::string InputTag(const std::string& page, const std::string& id) {
  size_t at = page.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "<no input " + id + ">";
  size_t start = page.rfind('<', at);
  return page.substr(start, page.find('>', at) + 1 - start);
}

// What the real `wg pubkey` derives from a private key.
std::string WgPubkey(const std::string& privateKey) {
  std::string cmd = "printf '%s' '" + privateKey + "' | wg pubkey";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
  if (p) ::pclose(p);
  return std::string(lib::text::TrimSpace(std::string_view(buf, n)));
}

config::Config Stored() {
  std::string err;
  config::Config c = config::Decode(testhttp::SetUpConfig("admin", "pw"), &err);
  c.WgSelf.Name = "home";
  c.WgSelf.ListenPort = "51820";
  c.WgSelf.PrivateKey = "SFt9KvXuZ1/rZ6Xf8Dq2mMZ3oQqG0gS9w6pVv7rU0mQ=";
  c.WgSelf.PublicKey = WgPubkey(c.WgSelf.PrivateKey);
  c.WgPeers = {testing_host::Client({.id = "cdfr535qmd2mdmketj2g", .name = "phone", .address = "10.6.0.2",
                                     .publicKey = testing_host::keys::kKey1})};
  c.WgPeersNull = false;
  return c;
}

struct ServerPage {
  explicit ServerPage(const config::Config& stored = Stored()) : c(config::Encode(stored)) {
    testhttp::FakeHost(c);
    cookie = c.LoginCookie("admin", "pw");
    testhttp::ClearCalls(c);
  }
  testhttp::Response Save(const std::string& form) const { return c.Post("/server", form, cookie); }
  // The file and the reference file as they were, and no device command run.
  void ExpectUntouched(const std::string& config, const std::string& reference) const {
    EXPECT_EQ(c.ConfigText(), config);
    EXPECT_EQ(testhttp::ReadFile(c.EtcFile("wireguard/wg0.conf")), reference);
    EXPECT_EQ(testhttp::CountCalls(c, "wg ") + testhttp::CountCalls(c, "ip "), 0u);
  }
  // A whole form as the page posts it, with some fields replaced.
  std::string Form(const std::map<std::string, std::string>& over) const {
    std::map<std::string, std::string> f{
        {"name", "home"}, {"networkcidr", "10.6.0.0/24"}, {"fqdn", "vpn.example.net"},
        {"autostart", "true"}, {"address", "10.6.0.1"}, {"listenport", "51820"},
        {"dns", ""}, {"allowedips", "10.6.0.0/24"}, {"postup", ""}, {"predown", ""},
        {"privatekey", Stored().WgSelf.PrivateKey}, {"publickey", Stored().WgSelf.PublicKey},
        {"action", "save"}};
    for (const auto& [k, v] : over) f[k] = v;
    std::string body;
    for (const auto& [k, v] : f) {
      if (v == "<absent>") continue;
      body += (body.empty() ? "" : "&") + k + "=" + lib::text::QueryEscape(v);
    }
    return body;
  }
  Console c;
  std::string cookie;
};

TEST(ServerPage, ShowsTheFormWithThePublicAddressBesideAnEmptyName) {
  ServerPage p;
  auto r = p.c.Get("/server", p.cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<title>Server</title>"), std::string::npos);
  EXPECT_EQ(InputValue(r.body, "name"), "home");
  EXPECT_EQ(InputValue(r.body, "networkcidr"), "10.6.0.0/24");
  // No name stored: the field stays empty, the lookup's address is offered beside it.
  EXPECT_EQ(InputValue(r.body, "fqdn"), "");
  EXPECT_NE(ElementText(r.body, "fqdn-empty").find("<code>203.0.113.7"), std::string::npos) << r.body;
  EXPECT_EQ(InputValue(r.body, "listenport"), "51820");
  EXPECT_EQ(InputValue(r.body, "publickey"), Stored().WgSelf.PublicKey);
  EXPECT_EQ(InputTag(r.body, "autostart").find(" checked"), std::string::npos);
  EXPECT_NE(InputTag(r.body, "masquerade6").find(" checked"), std::string::npos);  // on unless turned off
  EXPECT_EQ(r.body.find("id=\"public-ip6-note\""), std::string::npos);  // the fixture's host has no IPv6 way out
  std::string conf = ElementText(r.body, "generated-conf");
  EXPECT_NE(conf.find("[Interface]"), std::string::npos) << conf;
  EXPECT_NE(conf.find("PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="), std::string::npos) << conf;
  EXPECT_NE(r.body.find("<a href=\"/readme\">Learn More</a>"), std::string::npos);
  EXPECT_EQ(r.body.find("style="), std::string::npos);
}

// The IPv6 masquerade switch: off is stored as "off" and shown unchecked; on
// again leaves the file as it was; a form without the switch keeps it.
TEST(ServerPage, TheIPv6MasqueradeSwitch) {
  ServerPage p;
  ASSERT_EQ(p.Save(p.Form({{"masquerade6-shown", "1"}})).status, 303);
  EXPECT_NE(p.c.ConfigText().find("\"Masquerade6\": \"off\""), std::string::npos) << p.c.ConfigText();
  EXPECT_EQ(InputTag(p.c.Get("/server", p.cookie).body, "masquerade6").find(" checked"), std::string::npos);
  ASSERT_EQ(p.Save(p.Form({})).status, 303);  // no switch on the form: kept
  EXPECT_NE(p.c.ConfigText().find("\"Masquerade6\": \"off\""), std::string::npos);
  ASSERT_EQ(p.Save(p.Form({{"masquerade6-shown", "1"}, {"masquerade6", "on"}})).status, 303);
  EXPECT_EQ(p.c.ConfigText().find("Masquerade6"), std::string::npos);
}

// What the lookup sees over IPv6 is a temporary address as a rule: the page
// says so, and that an IPv6 router needs a pinhole, not a port forward.
TEST(ServerPage, SaysWhatTheIPv6LookupSees) {
  ServerPage p;
  testhttp::FakeTool(p.c, "curl", testhttp::OnlyAnswers("curl", "'-4 -fsS '*) printf 203.0.113.7;;\n"
                                                                "'-6 -fsS '*) printf 2001:db8:60::99;;"));
  auto r = p.c.Get("/server", p.cookie);
  std::string note = ElementText(r.body, "public-ip6-note");
  EXPECT_NE(note.find("Over IPv6 the lookup sees 2001:db8:60::99, as a rule a temporary (privacy) address"),
            std::string::npos) << r.body;
  EXPECT_NE(note.find("needs a firewall pinhole that lets UDP port 51820 in"), std::string::npos) << note;
  // The IPv4 address is the one offered beside the empty name.
  EXPECT_NE(ElementText(r.body, "fqdn-empty").find("<code>203.0.113.7"), std::string::npos);
}

TEST(ServerPage, StoresEachFieldAsTheFormRuleSays) {
  struct Case {
    std::map<std::string, std::string> form;
    std::function<std::string(const config::Config&)> field;
    std::string want;
  };
  const Case cases[] = {
      {{{"listenport", ""}}, [](auto& c) { return c.WgSelf.ListenPort; }, "51820"},
      {{{"listenport", " 51821 "}}, [](auto& c) { return c.WgSelf.ListenPort; }, "51821"},
      {{{"autostart", "<absent>"}}, [](auto& c) { return std::string(c.AutoStart ? "on" : "off"); }, "off"},
      {{{"autostart", "True"}}, [](auto& c) { return std::string(c.AutoStart ? "on" : "off"); }, "off"},
      {{{"autostart", "true"}}, [](auto& c) { return std::string(c.AutoStart ? "on" : "off"); }, "on"},
      {{{"fqdn", "  "}}, [](auto& c) { return c.WgSelf.FQDN; }, ""},
      {{{"fqdn", " vpn.example.org "}}, [](auto& c) { return c.WgSelf.FQDN; }, "vpn.example.org"},
      {{{"postup", "iptables -A x\r\niptables -A y"}}, [](auto& c) { return c.WgSelf.PostUp; },
       "iptables -A x\r\niptables -A y"},
      {{{"predown", " keep\n"}}, [](auto& c) { return c.WgSelf.PreDown; }, " keep\n"},
      {{{"name", " srv\r\nPostUp = touch /tmp/owned "}}, [](auto& c) { return c.WgSelf.Name; },
       "srvPostUp = touch /tmp/owned"},
      {{{"networkcidr", " 10.9.0.0/24 "}}, [](auto& c) { return c.NetworkCIDR; }, "10.9.0.0/24"},
      // IPv6 on: the server's address gains its pair; a form without the
      // field keeps it; an empty one turns it off and takes the pair away.
      {{{"networkcidr6", " fd12:3456:789a::/64 "}}, [](auto& c) { return c.NetworkCIDR6 + " " + c.WgSelf.Address; },
       "fd12:3456:789a::/64 10.6.0.1, fd12:3456:789a::1"},
      {{{"networkcidr6", "<absent>"}, {"address", "10.6.0.1, fd12:3456:789a::1"}},
       [](auto& c) { return c.NetworkCIDR6 + " " + c.WgSelf.Address; },
       "fd12:3456:789a::/64 10.6.0.1, fd12:3456:789a::1"},
      {{{"networkcidr6", ""}, {"address", "10.6.0.1, fd12:3456:789a::1"}},
       [](auto& c) { return c.NetworkCIDR6 + "|" + c.WgSelf.Address; }, "|10.6.0.1"},
  };
  ServerPage p;
  for (const Case& k : cases) {
    auto r = p.Save(p.Form(k.form));
    SCOPED_TRACE(k.want);
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.Header("Location"), "/");
    EXPECT_EQ(k.field(p.c.ConfigRecord()), k.want);
  }
}

// A public name cleared and saved stays cleared: the page shows it empty, a
// save of the page as shown keeps it empty, and the peer page says a profile
// needs one. (Only a new console's setup form is prefilled from the lookup.)
TEST(ServerPage, AClearedPublicNameStaysEmpty) {
  config::Config stored = Stored();
  stored.WgSelf.FQDN = "vpn.example.net";
  stored.WgPeers[0].PrivateKey = "oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=";  // a profile of its own
  ServerPage p(stored);
  for (int save = 0; save < 2; ++save) {
    auto r = p.Save(p.Form({{"fqdn", ""}}));
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(p.c.ConfigRecord().WgSelf.FQDN, "") << save;
    auto page = p.c.Get("/server", p.cookie);
    EXPECT_EQ(InputValue(page.body, "fqdn"), "") << save;
  }
  auto peer = p.c.Get("/peer/cdfr535qmd2mdmketj2g", p.cookie);
  EXPECT_NE(peer.body.find("id=\"no-public-name\""), std::string::npos) << peer.body;
  EXPECT_EQ(p.c.Get("/peer/cdfr535qmd2mdmketj2g/phone.conf", p.cookie).status, 409);
  ASSERT_EQ(p.Save(p.Form({{"fqdn", "vpn.example.org"}})).status, 303);
  EXPECT_EQ(ElementText(p.c.Get("/server", p.cookie).body, "fqdn-empty"), "<no element fqdn-empty>");
}

TEST(ServerPage, SettlesTheKeysAsTyped) {
  const std::string typedPriv = "oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=";
  const std::string typedPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  ServerPage p;
  // Both empty: a new pair that wg agrees with.
  ASSERT_EQ(p.Save(p.Form({{"privatekey", ""}, {"publickey", ""}})).status, 303);
  config::WgPeer self = p.c.ConfigRecord().WgSelf;
  EXPECT_NE(self.PrivateKey, Stored().WgSelf.PrivateKey);
  EXPECT_EQ(self.PublicKey, WgPubkey(self.PrivateKey));
  EXPECT_EQ(InputValue(p.c.Get("/server", p.cookie).body, "publickey"), self.PublicKey);
  // Only the private key: the public one derived from it.
  ASSERT_EQ(p.Save(p.Form({{"privatekey", " " + typedPriv}, {"publickey", ""}})).status, 303);
  self = p.c.ConfigRecord().WgSelf;
  EXPECT_EQ(self.PrivateKey, typedPriv);
  EXPECT_EQ(self.PublicKey, WgPubkey(typedPriv));
  // Both typed and belonging together: stored as typed.
  ASSERT_EQ(p.Save(p.Form({{"privatekey", typedPriv}, {"publickey", WgPubkey(typedPriv)}})).status, 303);
  self = p.c.ConfigRecord().WgSelf;
  EXPECT_EQ(self.PrivateKey, typedPriv);
  EXPECT_EQ(self.PublicKey, WgPubkey(typedPriv));
  // Both typed, of two pairs: refused beside the public key, nothing saved.
  std::string before = p.c.ConfigText();
  auto r = p.Save(p.Form({{"privatekey", typedPriv}, {"publickey", typedPub}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(ElementText(r.body, "publickey-error").find("does not belong to the private key"), std::string::npos)
      << r.body;
  EXPECT_EQ(p.c.ConfigText(), before);
}

TEST(ServerPage, RefusesAKeyThatIsNotAWireGuardKey) {
  ServerPage p;
  std::string before = p.c.ConfigText();
  for (const auto& [priv, pub] : std::vector<std::pair<std::string, std::string>>{
           {"not-a-key", ""}, {"", "short"}, {"AAAA", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="}}) {
    auto r = p.Save(p.Form({{"privatekey", priv}, {"publickey", pub}, {"name", "typed name"}}));
    SCOPED_TRACE(priv + "|" + pub);
    EXPECT_EQ(r.status, 400);
    std::string field = priv.empty() ? "publickey-error" : "privatekey-error";
    EXPECT_NE(ElementText(r.body, field).find("is not a WireGuard key"), std::string::npos) << r.body;
    EXPECT_EQ(InputValue(r.body, "name"), "typed name");
    EXPECT_EQ(InputValue(r.body, "privatekey"), priv);
  }
  EXPECT_EQ(p.c.ConfigText(), before);
  EXPECT_FALSE(std::filesystem::exists(p.c.EtcFile("wireguard/wg0.conf")));
}

TEST(ServerPage, ASaveKeepsPeersCredentialsAndTheDeviceAndRewritesTheReferenceFile) {
  ServerPage p;
  config::Config before = p.c.ConfigRecord();
  auto r = p.Save(p.Form({{"name", "renamed"}, {"listenport", "51999"}, {"dns", "1.1.1.1"}}));
  ASSERT_EQ(r.status, 303) << r.body;
  // Nothing ran: the tunnel is stopped, and takes the change at its next start.
  EXPECT_EQ(testhttp::Calls(p.c), std::vector<std::string>{});
  config::Config after = p.c.ConfigRecord();
  EXPECT_EQ(after.WgSelf.Name, "renamed");
  EXPECT_EQ(after.WgPeers, before.WgPeers);
  EXPECT_EQ(after.Username, before.Username);
  EXPECT_EQ(after.Password, before.Password);
  EXPECT_EQ(after.WgInterface, before.WgInterface);
  EXPECT_EQ(after.HttpListen, before.HttpListen);
  EXPECT_EQ(after.WgSelf.ID, before.WgSelf.ID);
  // A stored name is shown instead of the public address.
  EXPECT_EQ(InputValue(p.c.Get("/server", p.cookie).body, "fqdn"), "vpn.example.net");
  testhttp::ClearCalls(p.c);

  // The reference file follows the saved record, readable by its owner only.
  std::filesystem::path ref = p.c.EtcFile("wireguard/wg0.conf");
  std::ifstream in(ref);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ListenPort = 51999"), std::string::npos) << text;
  EXPECT_NE(text.find("PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(ref.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ServerPage, OtherMethodsChangeNothing) {
  ServerPage p;
  std::string before = p.c.ConfigText();
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    auto r = p.c.Do(testhttp::Call{method, "/server", p.cookie, p.Form({{"name", "x"}}), {}, {}});
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "") << method;
  }
  EXPECT_EQ(p.c.ConfigText(), before);
}

// Values the tunnel cannot use: the form again with the typed value and a
// message beside its field (400); the file, the reference file and the
// running device untouched.
TEST(ServerPage, ValuesTheTunnelCannotUseAreRefusedBesideTheirField) {
  ServerPage p;
  ASSERT_EQ(p.c.Post("/network", "action=start", p.cookie).status, 303);
  ASSERT_EQ(p.Save(p.Form({})).status, 303);  // the reference file as it stands
  std::string before = p.c.ConfigText(), ref = testhttp::ReadFile(p.c.EtcFile("wireguard/wg0.conf"));
  testhttp::ClearCalls(p.c);
  const std::pair<std::string, std::string> cases[] = {
      {"networkcidr", "10.6.0.0"},       {"networkcidr", "10.6.0.0/33"},
      {"networkcidr", "0.0.0.0/0"},      {"address", ""},
      {"address", "10.6.0.256"},         {"address", "10.6.0.1/40"},
      {"listenport", "0"},               {"listenport", "65536"},
      {"listenport", "51820x"},          {"listenport", "-1"},
      {"dns", "1.1.1.1, dns.google"},    {"dns", "1.1.1"},
      {"allowedips", "10.6.0.0/24, x"},  {"allowedips", "10.6.0.1/24"},
      {"allowedips", "10.6.0.0/24,,"},   {"fqdn", "vpn example.net"},
      {"fqdn", "http://vpn.example.net"}, {"fqdn", "-vpn.example.net"},
      {"privatekey", "short"},
      {"networkcidr6", "10.7.0.0/24"},   {"networkcidr6", "fd00::/126"},
      {"address", "10.6.0.1, 10.6.0.2"},
  };
  for (const auto& [field, value] : cases) {
    SCOPED_TRACE(field + "=" + value);
    auto r = p.Save(p.Form({{field, value}, {"name", "typed name"}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(ElementText(r.body, field + "-error"), "<no element " + field + "-error>") << r.body;
    EXPECT_NE(ElementText(r.body, "message").find("Nothing was saved"), std::string::npos);
    EXPECT_EQ(InputValue(r.body, field), value);
    EXPECT_EQ(InputValue(r.body, "name"), "typed name");
  }
  p.ExpectUntouched(before, ref);
}

// A stored value that no longer passes is shown with a warning beside it,
// never rewritten behind the administrator's back.
TEST(ServerPage, StoredValuesThatCannotBeUsedAreShownWithAWarning) {
  config::Config c = Stored();
  c.WgSelf.DNS = "dns.google";
  c.WgSelf.ListenPort = "";  // an older file: the default port, shown as such
  ServerPage p(c);
  std::string before = p.c.ConfigText();
  auto r = p.c.Get("/server", p.cookie);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(ElementText(r.body, "dns-error").find("The stored value cannot be used"), std::string::npos);
  EXPECT_EQ(InputValue(r.body, "dns"), "dns.google");
  EXPECT_EQ(InputValue(r.body, "listenport"), "51820");
  EXPECT_EQ(ElementText(r.body, "listenport-error"), "<no element listenport-error>");
  EXPECT_EQ(p.c.ConfigText(), before);
}

// A save that would contradict a peer or the board's own networks: 400 with
// the message beside its field, the file, the reference file and the device
// untouched. (The test network's eth0 is 10.0.0.5/24, its gateway 10.0.0.1.)
TEST(ServerPage, ContradictorySavesAreRefusedBesideTheirField) {
  ServerPage p;
  ASSERT_EQ(p.c.Post("/network", "action=start", p.cookie).status, 303);
  ASSERT_EQ(p.Save(p.Form({})).status, 303);
  std::string before = p.c.ConfigText(), ref = testhttp::ReadFile(p.c.EtcFile("wireguard/wg0.conf"));
  testhttp::ClearCalls(p.c);
  struct Case {
    std::map<std::string, std::string> form;
    std::string field, message;
  };
  const Case cases[] = {
      {{{"address", "10.6.0.2/24"}}, "address", "10.6.0.2 is already used by peer phone."},
      {{{"privatekey", ""}, {"publickey", testing_host::keys::kKey1}}, "publickey",
       "This public key is already used by peer phone: the server needs a key of its own."},
      {{{"publickey", testing_host::keys::kKey2}}, "publickey",
       "This public key does not belong to the private key: clear it to derive it from the private key."},
      {{{"networkcidr", "10.0.0.0/16"}}, "networkcidr",
       "10.0.0.0/16 overlaps the board's own network 10.0.0.0/24 (eth0): clients would take addresses the board "
       "already uses. Choose another network."},
      {{{"networkcidr", "127.6.0.0/24"}}, "networkcidr", "overlaps the board's own network 127.0.0.0/8 (lo)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.field + ": " + k.message);
    auto form = k.form;
    form["name"] = "typed name";
    auto r = p.Save(p.Form(form));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(Unescape(ElementText(r.body, k.field + "-error")).find(k.message), std::string::npos) << r.body;
    EXPECT_NE(ElementText(r.body, "message").find("Nothing was saved"), std::string::npos);
    EXPECT_EQ(InputValue(r.body, "name"), "typed name");
  }
  p.ExpectUntouched(before, ref);
}

// A client network stored over the board's own is shown with a warning and
// kept: the rest of the form still saves.
TEST(ServerPage, AStoredClientNetworkOverTheBoardsIsWarnedAndKept) {
  config::Config c = Stored();
  c.NetworkCIDR = "10.0.0.0/16";
  ServerPage p(c);
  auto r = p.c.Get("/server", p.cookie);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(Unescape(ElementText(r.body, "networkcidr-error"))
                .find("The stored value cannot be used: 10.0.0.0/16 overlaps the board's own network 10.0.0.0/24"),
            std::string::npos)
      << r.body;
  ASSERT_EQ(p.Save(p.Form({{"networkcidr", "10.0.0.0/16"}, {"name", "renamed"}})).status, 303);
  EXPECT_EQ(p.c.ConfigRecord().WgSelf.Name, "renamed");
  EXPECT_EQ(p.c.ConfigRecord().NetworkCIDR, "10.0.0.0/16");
}

// While the tunnel runs, a save applies what changed to the device, and what
// only a restart applies (PostUp, PreDown) is said on the dashboard with the
// button that does it.
TEST(ServerPage, ASaveReachesTheRunningTunnelOrAsksForARestart) {
  ServerPage p;
  ASSERT_EQ(p.c.Post("/network", "action=start", p.cookie).status, 303);
  testhttp::ClearCalls(p.c);
  ASSERT_EQ(p.Save(p.Form({{"listenport", "51821"}})).status, 303);
  // The tunnel is asked for by its name, then only the change is applied.
  EXPECT_EQ(testhttp::Calls(p.c), (std::vector<std::string>{"ip link show dev wg0", "wg set wg0 listen-port 51821"}));
  EXPECT_NE(p.c.Log().find("Applied to wg0: listen port 51821"), std::string::npos) << p.c.Log();
  auto dashboard = p.c.Get("/network", p.cookie).body;
  EXPECT_EQ(ElementText(dashboard, "tunnel-state"), "Running");
  EXPECT_EQ(dashboard.find("id=\"restart-needed\""), std::string::npos);

  testhttp::ClearCalls(p.c);
  ASSERT_EQ(p.Save(p.Form({{"listenport", "51821"}, {"postup", "true"}})).status, 303);
  EXPECT_EQ(testhttp::Calls(p.c), std::vector<std::string>{"ip link show dev wg0"});  // nothing to apply in place
  dashboard = p.c.Get("/network", p.cookie).body;
  EXPECT_NE(dashboard.find("id=\"restart-needed\""), std::string::npos) << dashboard;
  EXPECT_NE(dashboard.find("name=\"action\" value=\"restart\""), std::string::npos);

  ASSERT_EQ(p.c.Post("/network", "action=restart", p.cookie).status, 303);
  EXPECT_EQ(testhttp::CountCalls(p.c, "ip link delete dev wg0"), 1u);
  EXPECT_EQ(testhttp::CountCalls(p.c, "ip link add dev wg0 type wireguard"), 1u);
  dashboard = p.c.Get("/network", p.cookie).body;
  EXPECT_EQ(ElementText(dashboard, "tunnel-state"), "Running");
  EXPECT_EQ(dashboard.find("id=\"restart-needed\""), std::string::npos);
}

}  // namespace

namespace {

// The option of the select with this id that is selected.
std::string Selected(const std::string& page, const std::string& id) {
  size_t at = page.find("id=\"" + id + "\"");
  size_t end = page.find("</select>", at);
  size_t sel = page.find(" selected", at);
  if (at == std::string::npos || sel == std::string::npos || sel > end) return "<none>";
  size_t v = page.rfind("value=\"", sel) + 7;
  return page.substr(v, page.find('"', v) - v);
}

}  // namespace

// Peers Reach and Home Networks: shown (a file without the choice is
// custom; the networks of the way out are shown when none are stored),
// stored canonical, the detected list stored as none, values that are no
// choice or no network refused beside their field, a form without them
// keeping them, and a full tunnel without a DNS server said.
TEST(ServerPage, ReachAndHomeNetworks) {
  config::Config stored = Stored();
  stored.WgPeers[0].PrivateKey = "SFt9KvXuZ1/rZ6Xf8Dq2mMZ3oQqG0gS9w6pVv7rU0mQ=";
  stored.WgSelf.FQDN = "vpn.example.net";
  stored.WgSelf.Enabled = true;  // as setup makes it: the profile's one [Peer]
  stored.WgSelf.AllowedIPs = "10.6.0.0/24";
  ServerPage p(stored);
  auto page = p.c.Get("/server", p.cookie).body;
  EXPECT_EQ(Selected(page, "reach"), "custom");
  EXPECT_EQ(InputValue(page, "homenetworks"), "10.0.0.0/24");
  EXPECT_NE(ElementText(page, "homenetworks-help").find("Detected on eth0"), std::string::npos) << page;
  auto profile = [&] { return p.c.Get("/peer/cdfr535qmd2mdmketj2g/file/phone.conf", p.cookie).body; };
  EXPECT_NE(profile().find("\nAllowedIPs = 10.6.0.0/24\n"), std::string::npos) << profile();

  ASSERT_EQ(p.Save(p.Form({{"reach", "home"}, {"homenetworks", " 10.0.0.0/24 "}})).status, 303);
  EXPECT_EQ(p.c.ConfigRecord().WgSelf.Reach, "home");
  EXPECT_EQ(p.c.ConfigRecord().WgSelf.HomeNetworks, "");
  EXPECT_NE(profile().find("\nAllowedIPs = 10.6.0.0/24, 10.0.0.0/24\n"), std::string::npos) << profile();

  ASSERT_EQ(p.Save(p.Form({{"reach", "home"}, {"homenetworks", "192.168.7.9/24,192.168.8.0/24"}})).status, 303);
  EXPECT_EQ(p.c.ConfigRecord().WgSelf.HomeNetworks, "192.168.7.0/24, 192.168.8.0/24");
  EXPECT_NE(profile().find("\nAllowedIPs = 10.6.0.0/24, 192.168.7.0/24, 192.168.8.0/24\n"), std::string::npos);
  // A form from before the fields keeps both.
  ASSERT_EQ(p.Save(p.Form({{"reach", "<absent>"}, {"homenetworks", "<absent>"}})).status, 303);
  EXPECT_EQ(p.c.ConfigRecord().WgSelf.Reach, "home");
  EXPECT_EQ(p.c.ConfigRecord().WgSelf.HomeNetworks, "192.168.7.0/24, 192.168.8.0/24");

  // IPv6 home networks are stored canonical too; this IPv4-only console's
  // profiles leave them out, its peers having no IPv6 address.
  ASSERT_EQ(p.Save(p.Form({{"reach", "home"}, {"homenetworks", "192.168.7.9/24, FD00:7::9/64"}})).status, 303);
  EXPECT_EQ(p.c.ConfigRecord().WgSelf.HomeNetworks, "192.168.7.0/24, fd00:7::/64");
  EXPECT_NE(profile().find("\nAllowedIPs = 10.6.0.0/24, 192.168.7.0/24\n"), std::string::npos) << profile();

  std::string before = p.c.ConfigText();
  for (auto [field, value] : {std::pair{"reach", "everything"}, {"homenetworks", "lan, 10.0.0.0/24"},
                              {"homenetworks", "2001:db8::/129"}}) {
    auto r = p.Save(p.Form({{field, value}}));
    EXPECT_EQ(r.status, 400) << field;
    EXPECT_NE(r.body.find("id=\"" + std::string(field) + "-error\""), std::string::npos) << r.body;
  }
  EXPECT_EQ(p.c.ConfigText(), before);

  ASSERT_EQ(p.Save(p.Form({{"reach", "all"}})).status, 303);
  page = p.c.Get("/server", p.cookie).body;
  EXPECT_EQ(Selected(page, "reach"), "all");
  EXPECT_NE(ElementText(page, "dns-needed").find("needs a DNS server"), std::string::npos) << page;
  EXPECT_NE(profile().find("\nAllowedIPs = 0.0.0.0/0, ::/0\n"), std::string::npos) << profile();
  ASSERT_EQ(p.Save(p.Form({{"reach", "all"}, {"dns", "192.0.2.53"}})).status, 303);
  EXPECT_EQ(p.c.Get("/server", p.cookie).body.find("id=\"dns-needed\""), std::string::npos);
  EXPECT_NE(profile().find("\nDNS = 192.0.2.53\n"), std::string::npos) << profile();
}
