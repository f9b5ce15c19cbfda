// The peer page and the peer downloads against the real binary: the form and
// its proposals, save and delete with the file, the reference file and the
// device commands they cause, the three download routes, and the QR images
// read back with zbarimg.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/identity.h"
#include "internal/traffic/ledger.h"
#include "internal/traffic/quota.h"
#include "lib/process/process.h"
#include "lib/text/text.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/peer_record.h"
#include "tests/support/png_read.h"
#include "tests/support/text_file.h"

namespace {

using testhttp::Call;
using testhttp::Console;
using testhttp::Response;

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a shell command printed on standard output.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Character references as the template engine writes them: named ones and
// decimal ones (&#43; for a plus sign in attribute values).
std::string HtmlUnescape(const std::string& s) {
  const std::pair<std::string, std::string> named[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    for (const auto& [ref, ch] : named) {
      if (s.compare(i, ref.size(), ref) == 0) out += ch, i += ref.size(), done = true;
    }
    size_t semi = s.find(';', i);
    if (!done && s.compare(i, 2, "&#") == 0 && semi != std::string::npos && semi - i <= 6) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, semi - i - 2)));
      i = semi + 1;
      done = true;
    }
    if (!done) out += s[i++];
  }
  return out;
}

// The value attribute of the input called name, unescaped.
std::string InputValue(const std::string& page, const std::string& name) {
  size_t at = page.find("name=\"" + name + "\"");
  if (at == std::string::npos) return "<no input " + name + ">";
  size_t end = page.find('>', at);
  size_t v = page.find("value=\"", at);
  if (v == std::string::npos || v > end) return "";
  v += 7;
  return HtmlUnescape(page.substr(v, page.find('"', v) - v));
}

bool Checked(const std::string& page, const std::string& name) {
  size_t at = page.find("name=\"" + name + "\"");
  size_t end = page.find('>', at);
  return page.substr(at, end - at).find("checked") != std::string::npos;
}

// The client view as the page shows it.
std::string ShownConf(const std::string& page) {
  size_t at = page.find("id=\"conf\">");
  if (at == std::string::npos) return "<no configuration shown>";
  at += 10;
  return HtmlUnescape(page.substr(at, page.find("</pre>", at) - at));
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + "=" + lib::text::QueryEscape(v);
  }
  return out;
}

using Gray = testing_support::GrayImage;
using testing_support::ReadPng;

// The text zbarimg reads from a PNG, byte for byte.
std::string ZbarText(const std::string& png, const std::filesystem::path& dir) {
  std::filesystem::path file = dir / "qr-read.png";
  std::ofstream(file, std::ios::binary) << png;
  std::string out = Shell("zbarimg --quiet --raw -Sbinary " + file.string() + " 2>/dev/null");
  return out;
}

// The drawing of a QR image: modules of whole pixels, centred, with a light
// border of quietZone modules (the remainder of 320 split on both sides).
void ExpectDrawing(const Gray& g, int quietZone) {
  ASSERT_EQ(g.width, 320);
  ASSERT_EQ(g.height, 320);
  int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
  for (int y = 0; y < 320; ++y) {
    for (int x = 0; x < 320; ++x) {
      if (!g.Dark(x, y)) continue;
      if (y0 < 0) y0 = y;
      y1 = y;
      if (x0 < 0 || x < x0) x0 = x;
      x1 = std::max(x1, x);
    }
  }
  ASSERT_GE(x0, 0) << "no dark pixel";
  // The top-left finder pattern starts the symbol: its top row is 7 modules dark.
  int run = 0;
  while (g.Dark(x0 + run, y0)) ++run;
  ASSERT_EQ(run % 7, 0) << run;
  int px = run / 7;
  int span = x1 - x0 + 1;
  ASSERT_EQ(span % px, 0);
  int modules = span / px;
  EXPECT_EQ(modules % 4, 1) << modules;  // 17 + 4 * version
  EXPECT_EQ(y1 - y0 + 1, span);
  EXPECT_EQ(px, 320 / (modules + 2 * quietZone)) << "module size";
  int margin = (320 - px * (modules + 2 * quietZone)) / 2 + quietZone * px;
  EXPECT_EQ(x0, margin) << "left border";
  EXPECT_EQ(y0, margin) << "top border";
  EXPECT_GE(320 - 1 - x1, quietZone * px) << "right border";
  EXPECT_LE(320 - 1 - x1 - margin, 1) << "centred";
}

class PeerPage : public ::testing::Test {
 protected:
  // The console on a host whose tunnel runs (a real wireguard-go device, the
  // real wg and ip acting on it), with no call recorded yet.
  void Start(const std::string& configJSON) {
    console_ = std::make_unique<Console>(configJSON);
    ASSERT_TRUE(console_->Running()) << console_->Log();
    testhttp::FakeHost(*console_);
    cookie_ = console_->LoginCookie("admin", "pw");
    ASSERT_FALSE(cookie_.empty()) << console_->Log();
    ASSERT_EQ(Post("/network", "action=start").status, 303);
    ClearCalls();
  }
  // A set-up console whose server devices reach at vpn.example.org.
  static std::string Stored() {
    config::Config cfg = config::Decode(testhttp::SetUpConfig("admin", "pw"), nullptr);
    cfg.WgSelf.FQDN = "vpn.example.org";
    return config::Encode(cfg);
  }
  void SetUp() override { Start(Stored()); }

  Response Get(const std::string& target) const { return console_->Get(target, cookie_); }
  Response Post(const std::string& target, const std::string& form) const {
    return console_->Post(target, form, cookie_);
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(console_->Dir() / "bin" / "calls.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("wg ") || line.starts_with("ip ")) out.push_back(line);
    }
    return out;
  }
  void ClearCalls() const { std::ofstream(console_->Dir() / "bin" / "calls.log", std::ios::trunc); }
  std::string Reference() const { return ReadAll(console_->EtcFile("wireguard/wg0.conf")); }

  // The form of the new-peer page (or of the page given), with the given fields replaced.
  std::vector<std::pair<std::string, std::string>> NewPeerForm(
      const std::vector<std::pair<std::string, std::string>>& changes, const std::string& target = "/peer") const {
    return FormOfPage(Get(target).body, changes);
  }
  static std::vector<std::pair<std::string, std::string>> FormOfPage(
      const std::string& page, const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::pair<std::string, std::string>> form;
    for (const char* f : {"id", "name", "address", "fqdn", "listenport", "allowedips", "privatekey",
                          "publickey", "expires", "ratedown", "rateup"}) {
      form.emplace_back(f, InputValue(page, f));
    }
    form.emplace_back("enabled", "true");
    form.emplace_back("action", "save");
    for (const auto& [k, v] : changes) {
      bool found = false;
      for (auto& [fk, fv] : form) {
        if (fk == k) fv = v, found = true;
      }
      if (!found) form.emplace_back(k, v);
    }
    return form;
  }
  // A set-up configuration with the client network cidr, the server at
  // serverAddress and one peer, Taken, at address.
  static std::string OnePeerStored(const std::string& cidr, const std::string& serverAddress,
                                   const std::string& address) {
    config::Config cfg = config::Decode(testhttp::SetUpConfig("admin", "pw"), nullptr);
    cfg.NetworkCIDR = cidr;
    cfg.WgSelf.Address = serverAddress;
    config::WgPeer taken;
    taken.ID = config::NewID();
    taken.Name = "Taken";
    taken.Address = address;
    cfg.WgPeers = {taken};
    cfg.WgPeersNull = false;
    return config::Encode(cfg);
  }
  static std::string Field(const std::vector<std::pair<std::string, std::string>>& form,
                           const std::string& name) {
    for (const auto& [k, v] : form) {
      if (k == name) return v;
    }
    return {};
  }

  std::unique_ptr<Console> console_;
  std::string cookie_;
};

TEST_F(PeerPage, NewPeerFormProposesTheFirstFreeAddressAndAWorkingKeyPair) {
  Response r = Get("/peer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<title>Peer</title>"), std::string::npos);
  std::string id = InputValue(r.body, "id");
  EXPECT_EQ(id.size(), 20u) << id;
  EXPECT_EQ(InputValue(r.body, "name"), "");
  EXPECT_TRUE(Checked(r.body, "enabled"));
  EXPECT_FALSE(Checked(r.body, "persistentkeepalive"));
  EXPECT_EQ(InputValue(r.body, "address"), "10.6.0.2");
  EXPECT_EQ(InputValue(r.body, "allowedips"), "10.6.0.2/32");
  EXPECT_EQ(InputValue(r.body, "listenport"), "51820");
  std::string priv = InputValue(r.body, "privatekey");
  std::string pub = InputValue(r.body, "publickey");
  ASSERT_EQ(priv.size(), 44u);
  EXPECT_EQ(Shell("printf '%s' '" + priv + "' | /usr/bin/wg pubkey"), pub + "\n");
  EXPECT_NE(r.body.find("data-bs-target=\"#delete-dialog\" disabled>Delete"), std::string::npos);
  EXPECT_EQ(r.body.find("Device Configuration"), std::string::npos);
  EXPECT_EQ(r.body.find("style="), std::string::npos);  // the content policy allows no inline style
  // An identifier that is not stored shows the same blank new peer, under a new ID.
  Response unknown = Get("/peer/" + std::string(20, '0'));
  EXPECT_EQ(InputValue(unknown.body, "address"), "10.6.0.2");
  EXPECT_NE(InputValue(unknown.body, "id"), std::string(20, '0'));
  EXPECT_NE(InputValue(unknown.body, "id"), id);
  EXPECT_EQ(Calls(), std::vector<std::string>{});  // showing touches nothing
}

// With both client networks the new-peer page offers an address of each,
// free in both (a peer holding only the IPv6 half of .2 takes it), and the
// device gets both; a stored peer of one family is offered its pair and
// given it by "Add it"; two addresses of one family are refused.
TEST_F(PeerPage, BothFamiliesProposedPairedAndChecked) {
  config::Config cfg = config::Decode(Stored(), nullptr);
  cfg.NetworkCIDR6 = "fd12:3456:789a::/64";
  cfg.WgSelf.Address = "10.6.0.1, fd12:3456:789a::1";
  config::WgPeer six = testing_host::Client(
      {.id = "six00000000000000000", .name = "Six", .address = "fd12:3456:789a::2",
       .publicKey = config::NewKeyPair()->PublicKey});
  six.AllowedIPs = "fd12:3456:789a::2/128";
  six.WgInterface = "wg0";
  cfg.WgPeers = {six};
  cfg.WgPeersNull = false;
  Start(config::Encode(cfg));

  Response r = Get("/peer");
  EXPECT_EQ(InputValue(r.body, "address"), "10.6.0.3/32, fd12:3456:789a::3/128");
  EXPECT_EQ(InputValue(r.body, "allowedips"), "10.6.0.3/32, fd12:3456:789a::3/128");
  EXPECT_EQ(testhttp::ElementText(r.body, "address-pair"), "<no element address-pair>");
  auto form = FormOfPage(r.body, {{"name", "Both"}});
  ASSERT_EQ(Post("/peer", Form(form)).status, 303);
  EXPECT_EQ(console_->ConfigRecord().WgPeers.back().Address, "10.6.0.3/32, fd12:3456:789a::3/128");
  // Both inside the connected networks: one `wg set`, no route.
  const std::string set = "wg set wg0 peer " + Field(form, "publickey") +
                          " persistent-keepalive 0 allowed-ips 10.6.0.3/32,fd12:3456:789a::3/128";
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ip link show dev wg0", set}));

  r = Get("/peer/six00000000000000000");
  EXPECT_NE(r.body.find("its pair in the other client network is <code>10.6.0.2</code>"), std::string::npos)
      << r.body;
  auto pair = FormOfPage(r.body, {{"action", "pair"}});
  ASSERT_EQ(Post("/peer", Form(pair)).status, 303);
  config::WgPeer paired = console_->ConfigRecord().WgPeers.front();
  EXPECT_EQ(paired.Address, "fd12:3456:789a::2, 10.6.0.2");
  EXPECT_EQ(paired.AllowedIPs, "fd12:3456:789a::2/128, 10.6.0.2/32");
  EXPECT_EQ(testhttp::ElementText(Get("/peer/six00000000000000000").body, "address-pair"),
            "<no element address-pair>");

  r = Post("/peer", Form(FormOfPage(Get("/peer").body, {{"address", "10.6.0.4, 10.6.0.5"}})));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(testhttp::ElementText(r.body, "address-error").find("one address of each family"), std::string::npos);
}

TEST_F(PeerPage, SaveWritesTheFileTheReferenceFileAndProgramsTheDevice) {
  auto form = NewPeerForm({{"name", "Bob's iPhone *2"}, {"persistentkeepalive", "25"}});
  std::string id = Field(form, "id"), pub = Field(form, "publickey");
  Response r = Post("/peer", Form(form));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/");
  config::Config c = console_->ConfigRecord();
  ASSERT_EQ(c.WgPeers.size(), 1u);
  const config::WgPeer& p = c.WgPeers[0];
  EXPECT_EQ(p.ID, id);
  EXPECT_EQ(p.Name, "Bob's iPhone *2");
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.Address, "10.6.0.2");
  EXPECT_EQ(p.AllowedIPs, "10.6.0.2/32");
  EXPECT_EQ(p.ListenPort, "51820");
  EXPECT_EQ(p.PersistentKeepalive, "25");
  EXPECT_EQ(p.PrivateKey, Field(form, "privatekey"));
  EXPECT_EQ(p.PublicKey, pub);
  EXPECT_EQ(p.WgInterface, "wg0");
  // One device operation: the interface asked for by its name, the peer in
  // one `wg set`; its address lies in the client network, which the
  // interface's own address routes, so no route of its own.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "ip link show dev wg0",
                         "wg set wg0 peer " + pub + " persistent-keepalive 25 allowed-ips 10.6.0.2/32"}));
  std::string ref = Reference();
  EXPECT_TRUE(ref.starts_with("# This config is automatically generated by tarnvel.\n")) << ref;
  EXPECT_NE(ref.find("[Peer] # Bob's iPhone *2\nPublicKey = " + pub +
                     "\nAllowedIPs = 10.6.0.2/32\nPersistentKeepalive = 25\n\n"),
            std::string::npos)
      << ref;
  struct stat st {};
  ASSERT_EQ(::stat(console_->EtcFile("wireguard/wg0.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The stored peer's page: its values, the delete button, the device section.
  Response page = Get("/peer/" + id);
  EXPECT_EQ(InputValue(page.body, "name"), "Bob's iPhone *2");
  EXPECT_TRUE(Checked(page.body, "persistentkeepalive"));
  EXPECT_NE(page.body.find("data-bs-target=\"#delete-dialog\">Delete"), std::string::npos);
  EXPECT_NE(page.body.find("Device Configuration"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/peer/" + id + "/file/bobs-iphone--2.conf\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/peer/" + id + "/file/bobs-iphone--2.png\""), std::string::npos);
  EXPECT_NE(page.body.find("src=\"/peer/" + id + "/bobs-iphone--2.png\""), std::string::npos);
  EXPECT_NE(page.body.find("<script src=\"/js/clipboard.js?v="), std::string::npos);
  EXPECT_TRUE(ShownConf(page.body).starts_with("[Interface] # Bob's iPhone *2\nPrivateKey = " +
                                               p.PrivateKey + "\n# PublicKey = " + pub +
                                               "\nAddress = 10.6.0.2\nListenPort = 51820\n\n"))
      << ShownConf(page.body);
}

TEST_F(PeerPage, TheEnabledSwitchDecidesStoredFlagAndDeviceStep) {
  struct Case {
    std::string enabled;  // "" leaves the field out
    bool stored;
    bool added;
  };
  // The device follows the stored flag, whatever value switched it on.
  const Case cases[] = {{"true", true, true}, {"", false, false}, {"1", true, true}};
  for (const Case& c : cases) {
    ClearCalls();
    auto form = NewPeerForm({{"name", "P"}, {"enabled", c.enabled}});
    std::erase_if(form, [](const auto& f) { return f.first == "enabled" && f.second.empty(); });
    std::string pub = Field(form, "publickey");
    ASSERT_EQ(Post("/peer", Form(form)).status, 303);
    config::Config saved = console_->ConfigRecord();
    ASSERT_FALSE(saved.WgPeers.empty());
    EXPECT_EQ(saved.WgPeers.back().Enabled, c.stored) << c.enabled;
    EXPECT_EQ(saved.WgPeers.back().PersistentKeepalive, "0");
    std::string addr = saved.WgPeers.back().Address;
    std::vector<std::string> want =
        c.added ? std::vector<std::string>{"ip link show dev wg0", "wg set wg0 peer " + pub +
                                                                       " persistent-keepalive 0 allowed-ips " + addr + "/32"}
                : std::vector<std::string>{"ip link show dev wg0", "wg set wg0 peer " + pub + " remove"};
    EXPECT_EQ(Calls(), want) << c.enabled;
    // A disabled peer is left out of the server view.
    EXPECT_EQ(Reference().find("PublicKey = " + pub) != std::string::npos, c.stored) << c.enabled;
  }
}

TEST_F(PeerPage, KeyFieldsClearedOrHalfClearedAndAPairTypedInFull) {
  auto other = config::NewKeyPair();
  ASSERT_TRUE(other);
  struct Case {
    std::string priv, pub;
  };
  auto shown = NewPeerForm({});
  const Case cases[] = {
      {"", ""},
      {Field(shown, "privatekey"), ""},
      {other->PrivateKey, other->PublicKey},
  };
  for (const Case& k : cases) {
    auto form = NewPeerForm({{"name", "K"}, {"privatekey", k.priv}, {"publickey", k.pub}});
    ASSERT_EQ(Post("/peer", Form(form)).status, 303);
    const config::WgPeer p = console_->ConfigRecord().WgPeers.back();
    ASSERT_EQ(p.ID, Field(form, "id"));
    if (!k.priv.empty()) {
      EXPECT_EQ(p.PrivateKey, k.priv);
    }
    if (!k.pub.empty()) {
      EXPECT_EQ(p.PublicKey, k.pub);
    }
    EXPECT_EQ(config::PublicKeyOf(p.PrivateKey).value(), p.PublicKey);
  }
  // A pair typed in full that does not belong together: refused beside the public key.
  std::string before = console_->ConfigText();
  auto form = NewPeerForm({{"name", "K"}, {"publickey", config::NewKeyPair()->PublicKey}});
  Response r = Post("/peer", Form(form));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(testhttp::ElementText(r.body, "publickey-error").find("This public key does not belong to the private key"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(console_->ConfigText(), before);
}

// A typed key that is not a WireGuard key: the page again with the typed
// values and why; nothing saved, the device untouched.
TEST_F(PeerPage, TypedTextThatIsNoKeyIsRefused) {
  std::string before = console_->ConfigText();
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"privatekey", "not-a-key"}, {"publickey", "c2hvcnQ="}}) {
    auto form = NewPeerForm({{"name", "Typed"}, {field, value}});
    Response r = Post("/peer", Form(form));
    EXPECT_EQ(r.status, 400) << field;
    EXPECT_NE(r.body.find("is not a WireGuard key"), std::string::npos) << r.body;
    EXPECT_EQ(InputValue(r.body, field), value);
    EXPECT_EQ(InputValue(r.body, "name"), "Typed");
    EXPECT_EQ(InputValue(r.body, "id"), Field(form, "id"));
  }
  EXPECT_EQ(console_->ConfigText(), before);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(console_->EtcFile("wireguard/wg0.conf")));
}

// Values the tunnel cannot use: the form again with the typed value and a
// message beside its field (400); the file, the reference file and the
// running device untouched.
// An expiry date on the page: a past one takes the peer off the device at
// once and shows it expired, kept with its settings; a later one or none puts
// it back. The key is in the file only while a date is set.
TEST_F(PeerPage, AnExpiryDateTakesThePeerOffTheDeviceAndKeepsIt) {
  auto form = NewPeerForm({{"name", "Lent"}});
  std::string pub = Field(form, "publickey"), id = Field(form, "id");
  ASSERT_EQ(Post("/peer", Form(form)).status, 303);
  std::string addr = console_->ConfigRecord().WgPeers.back().Address;
  const std::vector<std::string> on{"ip link show dev wg0",
                                    "wg set wg0 peer " + pub + " persistent-keepalive 0 allowed-ips " + addr + "/32"};
  const std::vector<std::string> off{"ip link show dev wg0", "wg set wg0 peer " + pub + " remove"};
  struct Case {
    std::string expires;
    bool expired;
  };
  const Case cases[] = {{"2000-01-01", true}, {"9999-12-31", false}, {"2001-06-30", true}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("expires=" + c.expires);
    ClearCalls();
    form = NewPeerForm({{"name", "Lent"}, {"id", id}, {"publickey", pub}, {"privatekey", Field(form, "privatekey")},
                        {"address", addr}, {"allowedips", addr + "/32"}, {"expires", c.expires}});
    ASSERT_EQ(Post("/peer/" + id, Form(form)).status, 303);
    config::Config saved = console_->ConfigRecord();
    ASSERT_EQ(saved.WgPeers.size(), 1u);
    EXPECT_EQ(saved.WgPeers[0].Expires, c.expires);
    EXPECT_TRUE(saved.WgPeers[0].Enabled);
    EXPECT_EQ(console_->ConfigText().find("\"Expires\"") != std::string::npos, !c.expires.empty());
    EXPECT_EQ(Calls(), c.expired ? off : on);
    std::string page = Get("/peer/" + id).body;
    EXPECT_EQ(InputValue(page, "expires"), c.expires);
    EXPECT_EQ(page.find("id=\"peer-expired\"") != std::string::npos, c.expired);
    std::string dash = Get("/network").body;
    EXPECT_EQ(dash.find("title=\"Expired on " + c.expires + "\">expired</span>") != std::string::npos, c.expired);
  }
}

// Speed limits on the page: stored as typed, in the file only while set,
// shown on the peer page and the dashboard; a form without the fields (an
// older page) keeps them.
TEST_F(PeerPage, SpeedLimitsAreStoredShownAndKeptByAFormWithoutThem) {
  auto form = NewPeerForm({{"name", "Slow"}, {"ratedown", "5"}, {"rateup", "2.5"}});
  std::string id = Field(form, "id");
  ASSERT_EQ(Post("/peer", Form(form)).status, 303);
  config::WgPeer saved = console_->ConfigRecord().WgPeers.back();
  EXPECT_EQ(saved.RateDown, "5");
  EXPECT_EQ(saved.RateUp, "2.5");
  std::string page = Get("/peer/" + id).body;
  EXPECT_EQ(InputValue(page, "ratedown"), "5");
  EXPECT_EQ(InputValue(page, "rateup"), "2.5");
  std::string dash = Get("/network").body;
  EXPECT_NE(dash.find("limit <span class=\"limit-down\"><i class=\"bi bi-download\"></i> 5 Mbit/s</span> "
                      "<span class=\"limit-up\"><i class=\"bi bi-upload\"></i> 2.5 Mbit/s</span>"),
            std::string::npos)
      << dash;
  auto older = FormOfPage(page, {{"name", "Renamed"}});
  std::erase_if(older, [](const auto& f) { return f.first == "ratedown" || f.first == "rateup"; });
  ASSERT_EQ(Post("/peer/" + id, Form(older)).status, 303);
  EXPECT_EQ(console_->ConfigRecord().WgPeers.back().RateDown, "5");
  ASSERT_EQ(Post("/peer/" + id, Form(FormOfPage(page, {{"ratedown", ""}, {"rateup", ""}}))).status, 303);
  EXPECT_EQ(console_->ConfigText().find("\"Rate"), std::string::npos);
  EXPECT_EQ(Get("/network").body.find("class=\"small text-muted limit\""), std::string::npos);
}

TEST_F(PeerPage, ValuesTheTunnelCannotUseAreRefusedBesideTheirField) {
  ASSERT_EQ(Post("/peer", Form(NewPeerForm({{"name", "Kept"}}))).status, 303);
  std::string before = console_->ConfigText(), ref = Reference();
  ClearCalls();
  const std::pair<std::string, std::string> cases[] = {
      {"address", ""},
      {"address", "10.6.0.300"},
      {"address", "10.6.0.2 DNS = 6.6.6.6"},
      {"address", "phone.example.org"},
      {"allowedips", "10.6.0.2/33"},
      {"allowedips", "10.6.0.3/24"},
      {"allowedips", "10.6.0.2/32,,"},
      {"allowedips", "10.6.0.2/32[Peer]"},
      {"listenport", "0"},
      {"listenport", "65536"},
      {"listenport", "80a"},
      {"fqdn", "bad host"},
      {"fqdn", "a..example.org"},
      {"fqdn", "host.example.org:51820"},
      {"privatekey", "not-a-key"},
      {"expires", "2025-02-30"},
      {"expires", "tomorrow"},
      {"ratedown", "0"},
      {"ratedown", "fast"},
      {"ratedown", "5 -p"},
      {"rateup", "-2"},
      {"rateup", "1.2345"},
      {"rateup", "100001"},
  };
  for (const auto& [field, value] : cases) {
    SCOPED_TRACE(field + "=" + value);
    auto form = NewPeerForm({{"name", "Typed"}, {field, value}});
    Response r = Post("/peer", Form(form));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("id=\"" + field + "-error\""), std::string::npos) << r.body;
    EXPECT_EQ(InputValue(r.body, field), value);
    EXPECT_EQ(InputValue(r.body, "name"), "Typed");
    EXPECT_EQ(InputValue(r.body, "id"), Field(form, "id"));
  }
  EXPECT_EQ(console_->ConfigText(), before);
  EXPECT_EQ(Reference(), ref);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

// A peer with a public name and no port is reached on the default port: the
// real wg refuses an endpoint that ends in a bare colon.
TEST_F(PeerPage, APublicNameWithoutAPortIsReachedOnTheDefaultPort) {
  auto form = NewPeerForm({{"name", "Site"}, {"fqdn", "192.0.2.44"}, {"listenport", ""}});
  ASSERT_EQ(Post("/peer", Form(form)).status, 303);
  EXPECT_EQ(console_->ConfigRecord().WgPeers.back().ListenPort, "");
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls.back().find("endpoint 192.0.2.44:51820"), std::string::npos) << calls.back();
  EXPECT_EQ(console_->Log().find("Unable to find port"), std::string::npos) << console_->Log();
  EXPECT_NE(Reference().find("Endpoint = 192.0.2.44:51820\n"), std::string::npos) << Reference();
}

// Without the server's public name a profile cannot connect: the page says
// so and offers none, and the download routes refuse.
TEST_F(PeerPage, NoProfileIsOfferedWithoutTheServersPublicName) {
  Start(testhttp::SetUpConfig("admin", "pw"));
  auto form = NewPeerForm({{"name", "Phone"}});
  ASSERT_EQ(Post("/peer", Form(form)).status, 303);
  std::string id = Field(form, "id");
  Response page = Get("/peer/" + id);
  EXPECT_NE(page.body.find("id=\"no-public-name\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/server\""), std::string::npos);
  for (const char* offered : {"id=\"download-profile\"", "id=\"download-qr\"", "id=\"qr-code\"", "id=\"conf\""}) {
    EXPECT_EQ(page.body.find(offered), std::string::npos) << offered;
  }
  for (const std::string path : {"/phone.conf", "/file/phone.conf", "/phone.png", "/file/phone.png"}) {
    Response r = Get("/peer/" + id + path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_NE(r.body.find("no public name"), std::string::npos) << r.body;
  }
}

// An imported peer has no private key: the page says so and offers no profile,
// while saving (disable, enable, edit) keeps it keyless on the device.
TEST_F(PeerPage, AnImportedPeerWithoutPrivateKeyOffersNoProfile) {
  config::Config cfg = config::Decode(Stored(), nullptr);
  config::WgPeer p = testing_host::Client(
      {.id = "imported000000000000", .name = "Office", .address = "10.6.0.7",
       .publicKey = config::NewKeyPair()->PublicKey});
  p.WgInterface = "wg0";
  p.PersistentKeepalive = "0";
  cfg.WgPeers = {p};
  cfg.WgPeersNull = false;
  Start(config::Encode(cfg));
  Response page = Get("/peer/" + p.ID);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"no-private-key\""), std::string::npos);
  for (const char* offered : {"id=\"download-profile\"", "id=\"download-qr\"", "id=\"qr-code\"", "id=\"conf\""}) {
    EXPECT_EQ(page.body.find(offered), std::string::npos) << offered;
  }
  for (const std::string path : {"/office.conf", "/file/office.conf", "/office.png", "/file/office.png"}) {
    Response r = Get("/peer/" + p.ID + path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_NE(r.body.find("does not hold its private key"), std::string::npos) << r.body;
  }
  std::vector<std::pair<std::string, std::string>> form = {
      {"id", p.ID}, {"name", "Office 2"}, {"address", p.Address}, {"fqdn", ""}, {"listenport", "51820"},
      {"allowedips", p.AllowedIPs}, {"privatekey", ""}, {"publickey", p.PublicKey}, {"action", "save"}};
  ASSERT_EQ(Post("/peer/" + p.ID, Form(form)).status, 303);  // disabled: no "enabled"
  config::Config stored = console_->ConfigRecord();
  ASSERT_EQ(stored.WgPeers.size(), 1u);
  EXPECT_EQ(stored.WgPeers[0].Name, "Office 2");
  EXPECT_FALSE(stored.WgPeers[0].Enabled);
  EXPECT_EQ(stored.WgPeers[0].PrivateKey, "");
  EXPECT_EQ(stored.WgPeers[0].PublicKey, p.PublicKey);
  form.emplace_back("enabled", "true");
  ASSERT_EQ(Post("/peer/" + p.ID, Form(form)).status, 303);
  EXPECT_TRUE(console_->ConfigRecord().WgPeers[0].Enabled);
  bool programmed = false;
  for (const std::string& call : Calls()) {
    if (call.starts_with("wg set wg0 peer " + p.PublicKey)) programmed = true;
  }
  EXPECT_TRUE(programmed);
}

// A crafted one-line value must never become a line of a configuration text
// (the address fields refuse such text outright: see the bad values below).
TEST_F(PeerPage, ControlCharactersNeverReachAConfigurationText) {
  auto form = NewPeerForm({{"name", "x\r\nPostUp = touch /tmp/owned"}, {"fqdn", "h\x01ost\x7f"}});
  ASSERT_EQ(Post("/peer", Form(form)).status, 303);
  const config::WgPeer p = console_->ConfigRecord().WgPeers.back();
  EXPECT_EQ(p.Name, "xPostUp = touch /tmp/owned");
  EXPECT_EQ(p.FQDN, "host");
  std::string profile = Get("/peer/" + p.ID + "/file/x.conf").body;
  std::string ref = Reference();
  for (const std::string& text : {profile, ref}) {
    EXPECT_EQ(text.find("\nPostUp"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nDNS"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  }
}

TEST_F(PeerPage, DeleteDropsThePeerFromDeviceFileAndReferenceFile) {
  auto keep = NewPeerForm({{"name", "Keep"}});
  ASSERT_EQ(Post("/peer", Form(keep)).status, 303);
  auto gone = NewPeerForm({{"name", "Gone"}});
  ASSERT_EQ(Post("/peer", Form(gone)).status, 303);
  EXPECT_EQ(Field(gone, "address"), "10.6.0.3");
  ClearCalls();
  auto del = gone;
  del.emplace_back("action", "delete");
  std::erase_if(del, [](const auto& f) { return f.first == "action" && f.second == "save"; });
  Response r = Post("/peer/" + Field(gone, "id"), Form(del));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/");
  config::Config c = console_->ConfigRecord();
  ASSERT_EQ(c.WgPeers.size(), 1u);
  EXPECT_EQ(c.WgPeers[0].Name, "Keep");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ip link show dev wg0",
                                               "wg set wg0 peer " + Field(gone, "publickey") + " remove"}));
  EXPECT_EQ(Reference().find("# Gone"), std::string::npos);
  EXPECT_NE(Reference().find("[Peer] # Keep"), std::string::npos);
  // The freed address is offered again.
  EXPECT_EQ(InputValue(Get("/peer").body, "address"), "10.6.0.3");
  // Deleting an identifier that is not stored changes nothing.
  std::string before = console_->ConfigText();
  ClearCalls();
  EXPECT_EQ(Post("/peer", "id=" + std::string(20, '0') + "&action=delete").status, 303);
  EXPECT_EQ(console_->ConfigText(), before);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

TEST_F(PeerPage, UnknownAndMalformedIdentifiersOnSave) {
  // A well-formed identifier that is not stored: a new peer under it.
  std::string fresh = config::NewID();
  auto form = NewPeerForm({{"id", fresh}, {"name", "Fresh"}});
  ASSERT_EQ(Post("/peer/" + fresh, Form(form)).status, 303);
  EXPECT_EQ(console_->ConfigRecord().WgPeers.back().ID, fresh);
  // An identifier no page could have shown is refused: such a peer could not be reached again.
  std::string before = console_->ConfigText();
  for (const std::string bad : {"", "../../x", "abc", "ABCDEFGHIJKLMNOPQRST", "zzzzzzzzzzzzzzzzzzzz"}) {
    Response r = Post("/peer", Form(NewPeerForm({{"id", bad}, {"name", "Bad"}})));
    EXPECT_EQ(r.status, 400) << bad;
  }
  EXPECT_EQ(console_->ConfigText(), before);
  // Any other method: an empty answer, nothing changed.
  Response put = console_->Do(Call{"PUT", "/peer", cookie_, Form(form), {}, {}});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(console_->ConfigText(), before);
}

// Twenty peers created at the same moment, from two browsers (each within its
// address's share of connections): every one of them is in the file.
TEST_F(PeerPage, OverlappingCreationsAllLand) {
  std::vector<std::string> forms;
  for (int i = 0; i < 20; ++i) {
    auto keys = config::NewKeyPair();
    ASSERT_TRUE(keys);
    forms.push_back(Form({{"id", config::NewID()}, {"name", "Peer " + std::to_string(i)},
                          {"enabled", "true"}, {"address", "10.6.0." + std::to_string(i + 2)},
                          {"allowedips", "10.6.0." + std::to_string(i + 2) + "/32"},
                          {"privatekey", keys->PrivateKey}, {"publickey", keys->PublicKey},
                          {"action", "save"}}));
  }
  std::vector<int> status(forms.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < forms.size(); ++i) {
    std::string from = i % 2 == 0 ? "" : "127.0.0.2";
    threads.emplace_back([&, i, from] {
      status[i] = console_->Do(testhttp::Call{"POST", "/peer", cookie_, forms[i], {}, from}).status;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : status) EXPECT_EQ(s, 303);
  config::Config c = console_->ConfigRecord();
  EXPECT_EQ(c.WgPeers.size(), 20u);
  // The reference file follows the last save: all twenty peers.
  std::string ref = Reference();
  size_t sections = 0;
  for (size_t at = ref.find("[Peer]"); at != std::string::npos; at = ref.find("[Peer]", at + 1)) ++sections;
  EXPECT_EQ(sections, 20u);
}

// No free address: the page says so and proposes none; a typed address still saves.
TEST_F(PeerPage, NoFreeAddressIsSaidAndATypedOneStillSaves) {
  for (const std::string cidr : {"10.6.0.0/30", "none"}) {
    Start(OnePeerStored(cidr, "10.6.0.1", "10.6.0.2"));
    Response r = Get("/peer");
    ASSERT_EQ(r.status, 200) << cidr;
    EXPECT_NE(r.body.find("No free address is left in the client network " + cidr), std::string::npos)
        << cidr;
    EXPECT_EQ(InputValue(r.body, "address"), "") << cidr;
    EXPECT_EQ(InputValue(r.body, "allowedips"), "") << cidr;
    auto form = NewPeerForm({{"name", "Typed"}, {"address", "10.6.0.9"}, {"allowedips", "10.6.0.9/32"}});
    ASSERT_EQ(Post("/peer", Form(form)).status, 303);
    EXPECT_EQ(console_->ConfigRecord().WgPeers.back().Address, "10.6.0.9");
  }
}

// The console with peers stored as other tools and older pages leave them:
// Phone stored as 10.6.0.5/32, Office disabled and imported (no private
// key) with a second network, and, when twin, a Twin on Phone's address and
// network (a file that already contradicts itself).
class PeerRecords : public PeerPage {
 protected:
  void SetUp() override {}
  void StartWith(bool twin) {
    config::Config cfg = config::Decode(Stored(), nullptr);
    cfg.WgInterface = "wg0";
    phone_ = config::NewKeyPair().value();
    office_ = config::NewKeyPair().value();
    config::WgPeer phone = testing_host::Client({.id = "phone000000000000000", .name = "Phone",
                                                 .address = "10.6.0.5/32", .publicKey = phone_.PublicKey,
                                                 .privateKey = phone_.PrivateKey});
    config::WgPeer office = testing_host::Client({.id = "office00000000000000", .name = "Office",
                                                  .address = "10.6.0.7", .publicKey = office_.PublicKey,
                                                  .enabled = false});
    phone.AllowedIPs = "10.6.0.5/32";
    office.AllowedIPs = "10.6.0.7/32, 192.168.50.0/24";
    cfg.WgPeers = {phone, office};
    if (twin) {
      auto keys = config::NewKeyPair().value();
      cfg.WgPeers.push_back(testing_host::Client({.id = "twin0000000000000000", .name = "Twin",
                                                  .address = "10.6.0.5", .publicKey = keys.PublicKey,
                                                  .privateKey = keys.PrivateKey}));
    }
    for (auto& p : cfg.WgPeers) p.WgInterface = "wg0";
    cfg.WgPeersNull = false;
    Start(config::Encode(cfg));
  }
  config::KeyPair phone_, office_;
};

// Each kind of contradiction: 400 with the message beside its field, and
// the file, the reference file and the device untouched.
TEST_F(PeerRecords, ContradictorySavesAreRefusedBesideTheirField) {
  StartWith(false);
  ASSERT_EQ(Post("/peer", Form(NewPeerForm({{"name", "Kept"}}))).status, 303);
  std::string before = console_->ConfigText(), ref = Reference();
  ClearCalls();
  const std::string other = config::NewKeyPair()->PublicKey;
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    std::string field, message;
  };
  const Case cases[] = {
      {{{"address", "10.6.0.5"}, {"allowedips", "10.6.0.9/32"}}, "address", "10.6.0.5 is already used by peer Phone."},
      {{{"address", "10.6.0.7"}, {"allowedips", "10.6.0.9/32"}}, "address", "10.6.0.7 is already used by peer Office."},
      {{{"address", "10.6.0.1"}, {"allowedips", "10.6.0.9/32"}}, "address", "10.6.0.1 is the server's own address."},
      {{{"privatekey", ""}, {"publickey", phone_.PublicKey}}, "publickey",
       "This public key is already used by peer Phone: each peer needs a key of its own."},
      {{{"privatekey", ""}, {"publickey", office_.PublicKey}}, "publickey", "already used by peer Office"},
      {{{"publickey", other}}, "publickey", "This public key does not belong to the private key"},
      {{{"allowedips", "0.0.0.0/0"}}, "allowedips", "0.0.0.0/0 covers every IPv4 address: the board's own traffic"},
      {{{"allowedips", "::/0"}}, "allowedips", "::/0 covers every IPv6 address"},
      {{{"allowedips", "0.0.0.0/1, 128.0.0.0/1"}}, "allowedips", "0.0.0.0/1, 128.0.0.0/1 cover every IPv4 address"},
      {{{"allowedips", "10.0.0.0/16"}}, "allowedips", "10.0.0.0/16 covers the board's gateway 10.0.0.1 (eth0)"},
      {{{"allowedips", "10.0.0.1/32"}}, "allowedips", "covers the board's gateway 10.0.0.1 (eth0)"},
      {{{"address", "10.6.0.9"}, {"allowedips", "10.6.0.5/32"}}, "allowedips",
       "10.6.0.5/32 is already routed to peer Phone: a network can go to one peer only."},
      {{{"allowedips", "192.168.50.128/25"}}, "allowedips", "overlaps 192.168.50.0/24, routed to peer Office"},
      {{{"allowedips", "10.6.0.0/24"}}, "allowedips", "10.6.0.0/24 overlaps 10.6.0.5/32, routed to peer Phone"},
  };
  for (const Case& c : cases) {
    auto changes = c.form;
    changes.emplace_back("name", "Typed");
    auto form = NewPeerForm(changes);
    SCOPED_TRACE(c.field + ": " + c.message);
    Response r = Post("/peer", Form(form));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(HtmlUnescape(testhttp::ElementText(r.body, c.field + "-error")).find(c.message), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("Nothing was saved: correct the marked fields."), std::string::npos);
    EXPECT_EQ(InputValue(r.body, c.field), Field(form, c.field));
    EXPECT_EQ(InputValue(r.body, "name"), "Typed");
  }
  EXPECT_EQ(console_->ConfigText(), before);
  EXPECT_EQ(Reference(), ref);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

// An address stored with its prefix length, or the server's written with
// one, is taken: the new-peer page offers the next one.
TEST_F(PeerRecords, TheNewPeerPageOffersOnlyAFreeAddress) {
  StartWith(false);
  Response r = Get("/peer");
  EXPECT_EQ(InputValue(r.body, "address"), "10.6.0.2");
  ASSERT_EQ(Post("/peer", Form(NewPeerForm({{"name", "A"}, {"address", "10.6.0.3/32"}, {"allowedips", "10.6.0.3/32"}}))).status,
            303);
  ASSERT_EQ(Post("/peer", Form(NewPeerForm({{"name", "B"}, {"address", "10.6.0.4"}, {"allowedips", "10.6.0.4/32"}}))).status,
            303);
  ASSERT_EQ(Post("/peer", Form(NewPeerForm({{"name", "C"}}))).status, 303);  // takes 10.6.0.2
  r = Get("/peer");
  EXPECT_EQ(InputValue(r.body, "address"), "10.6.0.6");  // 10.6.0.5/32 is Phone's, 10.6.0.7 Office's
  EXPECT_EQ(InputValue(r.body, "allowedips"), "10.6.0.6/32");

  // The server's address with its length takes it; so does a peer's /32.
  Start(OnePeerStored("10.6.0.0/24", "10.6.0.1/24", "10.6.0.3"));
  EXPECT_EQ(InputValue(Get("/peer").body, "address"), "10.6.0.2");
  Start(OnePeerStored("10.6.0.0/24", "10.6.0.1/24", "10.6.0.2/32"));
  EXPECT_EQ(InputValue(Get("/peer").body, "address"), "10.6.0.3");

  // In an IPv6 client network the proposed Allowed IPs are the address's own /128,
  // which the page's own checks take.
  Start(OnePeerStored("fd00:6::/64", "fd00:6::1", "fd00:6::2"));
  r = Get("/peer");
  EXPECT_EQ(InputValue(r.body, "address"), "fd00:6::3");
  EXPECT_EQ(InputValue(r.body, "allowedips"), "fd00:6::3/128");
  ASSERT_EQ(Post("/peer", Form(NewPeerForm({{"name", "Six"}}))).status, 303);
  EXPECT_EQ(console_->ConfigRecord().WgPeers.back().AllowedIPs, "fd00:6::3/128");
}

// Two tabs open on the new-peer page are offered the same address: the first
// save takes it, the second is refused beside the address and saves nothing.
TEST_F(PeerRecords, OfTwoTabsOnOneAddressTheSecondSaveIsRefused) {
  StartWith(false);
  auto first = NewPeerForm({{"name", "Laptop"}});
  auto second = NewPeerForm({{"name", "Tablet"}});
  ASSERT_EQ(Field(first, "address"), Field(second, "address"));
  ASSERT_EQ(Post("/peer", Form(first)).status, 303);
  std::string before = console_->ConfigText();
  ClearCalls();
  Response r = Post("/peer", Form(second));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(HtmlUnescape(testhttp::ElementText(r.body, "address-error")), "10.6.0.2 is already used by peer Laptop.");
  EXPECT_NE(testhttp::ElementText(r.body, "allowedips-error").find("10.6.0.2/32 is already routed to peer Laptop"),
            std::string::npos);
  EXPECT_EQ(console_->ConfigText(), before);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  // Opened again, the page offers the next free address, and that saves.
  auto again = NewPeerForm({{"name", "Tablet"}});
  EXPECT_EQ(Field(again, "address"), "10.6.0.3");
  EXPECT_EQ(Post("/peer", Form(again)).status, 303);

  // Eight tabs saving the same offered address at once: exactly one lands.
  std::vector<std::string> forms;
  for (int i = 0; i < 8; ++i) forms.push_back(Form(NewPeerForm({{"name", "Tab " + std::to_string(i)}})));
  std::vector<int> status(forms.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < forms.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string from = i % 2 == 0 ? "" : "127.0.0.2";
      status[i] = console_->Do(testhttp::Call{"POST", "/peer", cookie_, forms[i], {}, from}).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 303), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 400), 7);
  config::Config c = console_->ConfigRecord();
  EXPECT_EQ(std::count_if(c.WgPeers.begin(), c.WgPeers.end(), [](const auto& p) { return p.Address == "10.6.0.4"; }),
            1);
}

// A file that already holds a contradiction loads and shows it as a warning;
// a save that changes something else goes through, one that changes the
// contradicting value to another contradiction is refused.
TEST_F(PeerRecords, AStoredContradictionIsWarnedAndStaysEditable) {
  StartWith(true);
  const std::string twin = "/peer/twin0000000000000000";
  Response page = Get(twin);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(HtmlUnescape(testhttp::ElementText(page.body, "address-error")),
            "The stored value cannot be used: 10.6.0.5 is already used by peer Phone.");
  EXPECT_NE(testhttp::ElementText(page.body, "allowedips-error").find("is already routed to peer Phone"),
            std::string::npos);
  EXPECT_EQ(InputValue(page.body, "address"), "10.6.0.5");
  ASSERT_EQ(Post(twin, Form(FormOfPage(page.body, {{"name", "Twin 2"}}))).status, 303);
  config::Config c = console_->ConfigRecord();
  EXPECT_EQ(c.WgPeers[2].Name, "Twin 2");
  EXPECT_EQ(c.WgPeers[2].Address, "10.6.0.5");
  EXPECT_EQ(c.WgPeers[0].Address, "10.6.0.5/32");
  std::string before = console_->ConfigText();
  Response r = Post(twin, Form(FormOfPage(page.body, {{"address", "10.6.0.7"}})));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(HtmlUnescape(testhttp::ElementText(r.body, "address-error")), "10.6.0.7 is already used by peer Office.");
  EXPECT_EQ(console_->ConfigText(), before);
}

class PeerDownloads : public PeerPage {
 protected:
  void SetUp() override {
    config::Config cfg = config::Decode(testhttp::SetUpConfig("admin", "pw"), nullptr);
    cfg.WgSelf.Name = "WG Server";
    cfg.WgSelf.Enabled = true;
    cfg.WgSelf.FQDN = "203.0.113.10";
    cfg.WgSelf.ListenPort = "51820";
    cfg.WgSelf.AllowedIPs = "10.6.0.0/24";
    cfg.WgSelf.DNS = "10.6.0.1";
    cfg.WgSelf.PublicKey = config::NewKeyPair()->PublicKey;
    Start(config::Encode(cfg));
    auto form = NewPeerForm({{"name", "Laptop Ä"}});
    ASSERT_EQ(Post("/peer", Form(form)).status, 303);
    id_ = Field(form, "id");
    shown_ = ShownConf(Get("/peer/" + id_).body);
  }
  std::string id_, shown_;
};

TEST_F(PeerDownloads, ProfileRoutesGiveTheShownTextAsAnAttachment) {
  ASSERT_TRUE(shown_.starts_with("[Interface] # Laptop Ä\n")) << shown_;
  EXPECT_NE(shown_.find("DNS = 10.6.0.1\n"), std::string::npos) << shown_;
  EXPECT_NE(shown_.find("Endpoint = 203.0.113.10:51820\n"), std::string::npos) << shown_;
  for (const std::string path : {"/laptop.conf", "/file/laptop.conf", "/file/laptop", "/file/laptop.PNG"}) {
    for (const std::string method : {"GET", "POST", "HEAD"}) {
      Response r = console_->Do(Call{method, "/peer/" + id_ + path, cookie_, "", {}, {}});
      SCOPED_TRACE(method + " " + path);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("Content-Disposition"), "attachment");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");  // it holds the private key
      if (method != "HEAD") {
        EXPECT_EQ(r.body, shown_);
      }
    }
  }
}

TEST_F(PeerDownloads, QrImagesReadBackAsTheShownTextWithTheirBorders) {
  struct Case {
    std::string path;
    std::string disposition, cacheControl;
    int quietZone;
  };
  const Case cases[] = {
      {"/laptop.png", "", "no-store", 1},  // they hold the private key
      {"/file/laptop.png", "attachment", "no-store", 0},
  };
  // And so does the page that shows the image.
  EXPECT_EQ(console_->Do(Call{"GET", "/peer/" + id_, cookie_, "", {}, {}}).Header("Cache-Control"), "no-store");
  for (const Case& c : cases) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + c.path);
      Response r = console_->Do(Call{method, "/peer/" + id_ + c.path, cookie_, "", {}, {}});
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type"), "image/png");
      EXPECT_EQ(r.Header("Content-Disposition"), c.disposition);
      EXPECT_EQ(r.Header("Cache-Control"), c.cacheControl);
      EXPECT_EQ(ZbarText(r.body, console_->Dir()), shown_);
      ExpectDrawing(ReadPng(r.body), c.quietZone);
    }
  }
}

// Whether the console's process has a library of this file name mapped.
bool MapsLibrary(const Console& c, const std::string& file) {
  std::string maps = testing_support::ReadFile("/proc/" + std::to_string(c.Pid()) + "/maps");
  return maps.find("/" + file) != std::string::npos;
}

// The QR library is loaded by the first code drawn, not at start; no PNG
// library is used at all, and (the C++ runtime linked in, on amd64) no libm.
TEST_F(PeerDownloads, TheQrLibraryIsLoadedByTheFirstCodeOnly) {
  EXPECT_FALSE(MapsLibrary(*console_, "libqrencode.so.4"));
  EXPECT_FALSE(MapsLibrary(*console_, "libpng16.so.16"));
#ifdef TARNVEL_NO_LIBM
  EXPECT_FALSE(MapsLibrary(*console_, "libm.so.6"));
#endif
  Response r = Get("/peer/" + id_ + "/laptop.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ZbarText(r.body, console_->Dir()), shown_);
  EXPECT_TRUE(MapsLibrary(*console_, "libqrencode.so.4"));
  EXPECT_FALSE(MapsLibrary(*console_, "libpng16.so.16"));
}

TEST_F(PeerDownloads, AnUnknownIdentifierGetsAFreshRecordsProfile) {
  Response r = Get("/peer/" + std::string(20, '0') + "/file/x.conf");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("[Interface] # \nPrivateKey = ")) << r.body;
  EXPECT_NE(r.body.find("\nAddress = \n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(console_->ConfigRecord().WgPeers[0].PrivateKey), std::string::npos);
}

// A profile longer than the largest QR symbol holds: an error line, never an empty image.
TEST_F(PeerDownloads, TooLongForAQrCodeIsAnErrorAnswer) {
  config::Config cfg = console_->ConfigRecord();
  cfg.WgSelf.DNS = std::string(2400, 'x');
  std::ofstream(console_->Dir() / "tarnvel.json", std::ios::binary) << config::Encode(cfg);
  for (const std::string path : {"/laptop.png", "/file/laptop.png"}) {
    Response r = Get("/peer/" + id_ + path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "Internal Server Error: the text is too long for a QR code; download the profile instead\n");
    EXPECT_NE(r.Header("Content-Type"), "image/png");
  }
  EXPECT_EQ(Get("/peer/" + id_ + "/laptop.conf").status, 200);
}

}  // namespace

namespace {

std::string AllowedLine(const std::string& profile) {
  size_t at = profile.find("\nAllowedIPs = ");
  if (at == std::string::npos) return "<none>";
  at += 14;
  return profile.substr(at, profile.find('\n', at) - at);
}

std::string OwnTable() {
  auto r = lib::process::Run({"/usr/sbin/nft", "list", "table", "inet", "tarnvel"}, lib::process::Output::Combined,
                             {.timeout = std::chrono::seconds(10)});
  return r.ok() ? r.output : "<no table: " + r.output + ">";
}

// The peer page lists the sessions kept in the state file, the latest
// first; one left open by a run whose tunnel is gone ends at the start, at
// its last handshake plus three minutes, and says so in the log.
TEST(PeerSessions, ThePageListsTheKeptSessions) {
  config::Config cfg = config::Decode(testhttp::SetUpConfig("admin", "pw"), nullptr);
  config::WgPeer phone;
  phone.ID = config::NewID();
  phone.Name = "Phone";
  phone.Address = "10.6.0.2";
  phone.AllowedIPs = "10.6.0.2/32";
  phone.PublicKey = config::NewKeyPair()->PublicKey;
  cfg.WgPeers = {phone};
  cfg.WgPeersNull = false;
  Console c(config::Encode(cfg));
  ASSERT_TRUE(c.Running()) << c.Log();
  ASSERT_TRUE(c.Terminate(std::chrono::seconds(10)));
  const int64_t t0 = lib::Time::Now().UnixSeconds() - 86400;
  traffic::TrafficState state;
  traffic::PeerTraffic& kept = state[phone.ID];
  kept.key = phone.PublicKey;
  kept.sessions = {{t0, t0 + 3600, 1536, 2048, 0, false}, {t0 + 7200, 0, 3 << 20, 1 << 20, t0 + 7300, true}};
  ASSERT_TRUE(testing_support::WriteFile((c.Dir() / "tarnvel-traffic.state").string(), *traffic::EncodeTraffic(state),
                                         0600));
  c.Restart();
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  ASSERT_FALSE(cookie.empty()) << c.Log();
  std::string page = c.Get("/peer/" + phone.ID, cookie).body;
  size_t at = page.find("<div id=\"peer-sessions\"");
  ASSERT_NE(at, std::string::npos) << page;
  std::string table = page.substr(at, page.find("</table>", at) - at);
  auto minute = [](int64_t unix) {
    lib::CivilTime t = lib::Time::FromUnixLocal(unix).Civil();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
  };
  const std::string rows[] = {
      "<tr><td>" + minute(t0 + 7200) + "</td><td>" + minute(t0 + 7300 + 180) + "</td><td>3.0 MiB</td><td>1.0 MiB</td></tr>",
      "<tr><td>" + minute(t0) + "</td><td>" + minute(t0 + 3600) + "</td><td>1.5 KiB</td><td>2.0 KiB</td></tr>",
  };
  size_t first = table.find(rows[0]), second = table.find(rows[1]);
  ASSERT_NE(first, std::string::npos) << table;
  ASSERT_NE(second, std::string::npos) << table;
  EXPECT_LT(first, second);
  EXPECT_NE(table.find("<th scope=\"col\">Start</th><th scope=\"col\">End</th><th scope=\"col\">Received</th>"
                       "<th scope=\"col\">Sent</th>"),
            std::string::npos)
      << table;
  EXPECT_NE(c.Log().find("peer Phone disconnected\n"), std::string::npos) << c.Log();
  // A peer without sessions shows no list.
  EXPECT_EQ(c.Get("/peer", cookie).body.find("peer-sessions"), std::string::npos);
}

}  // namespace

// A peer's own reach overrides the server's: stored, written into its
// profile, and enforced by the console's table on the running tunnel; a form
// without the field keeps it, one with a choice that is none is refused.
TEST_F(PeerPage, APeersReachOverridesTheServersInItsProfileAndOnTheBoard) {
  config::Config cfg = config::Decode(Stored(), nullptr);
  cfg.WgSelf.Reach = "home";
  cfg.WgSelf.Enabled = true;  // as setup makes it: the profile's one [Peer]
  Start(config::Encode(cfg));
  auto form = NewPeerForm({{"name", "Phone"}, {"reach", "tunnel"}});
  std::string id = Field(form, "id"), address = Field(form, "address");
  ASSERT_EQ(Post("/peer", Form(form)).status, 303);
  EXPECT_EQ(console_->ConfigRecord().WgPeers.back().Reach, "tunnel");
  EXPECT_EQ(AllowedLine(Get("/peer/" + id + "/file/phone.conf").body), "10.6.0.0/24");
  std::string table = OwnTable();
  EXPECT_NE(table.find("iifname \"wg0\" ip saddr @tunnel4 ip daddr @to-tunnel4 counter name ip saddr map @out4 accept"),
            std::string::npos) << table;
  EXPECT_NE(table.find(address + " : \"out-" + id + "\""), std::string::npos) << table;
  EXPECT_EQ(table.find("masquerade"), std::string::npos) << table;

  // The server's choice again: home, with the networks of the way out (eth0).
  auto page = Get("/peer/" + id).body;
  EXPECT_NE(page.find("choice (home)</option>"), std::string::npos) << page;
  ASSERT_EQ(Post("/peer", Form(FormOfPage(page, {{"reach", ""}}))).status, 303);
  EXPECT_EQ(console_->ConfigRecord().WgPeers.back().Reach, "");
  EXPECT_EQ(AllowedLine(Get("/peer/" + id + "/file/phone.conf").body), "10.6.0.0/24, 10.0.0.0/24");
  EXPECT_NE(OwnTable().find("oifname \"eth0\" ip saddr @home4 masquerade"), std::string::npos) << OwnTable();

  ASSERT_EQ(Post("/peer", Form(FormOfPage(Get("/peer/" + id).body, {{"reach", "all"}}))).status, 303);
  page = Get("/peer/" + id).body;
  EXPECT_NE(page.find("id=\"dns-needed\""), std::string::npos) << "a full tunnel without a DNS server";
  // A form from before the choice keeps it.
  ASSERT_EQ(Post("/peer", Form(FormOfPage(page, {}))).status, 303);
  EXPECT_EQ(console_->ConfigRecord().WgPeers.back().Reach, "all");
  Response bad = Post("/peer", Form(FormOfPage(page, {{"reach", "everything"}})));
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("id=\"reach-error\""), std::string::npos) << bad.body;
  EXPECT_EQ(console_->ConfigRecord().WgPeers.back().Reach, "all");
  EXPECT_NE(console_->Log().find("firewall: table inet tarnvel installed: 1 peer, NAT out of eth0"), std::string::npos)
      << console_->Log();
}

namespace {

// The quota fields: stored in canonical form, the period's day only for a
// month, nothing without a quota; a form without them keeps the stored ones;
// what cannot be used is refused beside its field.
TEST_F(PeerPage, AQuotaIsStoredAsTypedInItsUnitsWithItsPeriod) {
  auto form = NewPeerForm({{"name", "Metered"}});
  std::string id = Field(form, "id");
  struct Case {
    std::string quota, period, day;
    std::string quotaStored, periodStored, dayStored;
  } cases[] = {
      {"1.5gib", "month", "15", "1.5 GiB", "month", "15"},
      {" 50 GB ", "week", "15", "50 GB", "week", ""},
      {"500 MB", "", "", "500 MB", "month", "1"},
      {"2 MiB", "total", "3", "2 MiB", "total", ""},
      {"", "day", "7", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("quota=" + c.quota + " period=" + c.period);
    auto saved = FormOfPage(Get("/peer/" + id).body, {});
    if (console_->ConfigRecord().WgPeers.empty()) saved = form;
    for (auto& [k, v] : saved) {
      if (k == "name") v = "Metered";
    }
    saved.emplace_back("quota", c.quota);
    saved.emplace_back("quotaperiod", c.period);
    saved.emplace_back("quotaresetday", c.day);
    ASSERT_EQ(Post("/peer/" + id, Form(saved)).status, 303);
    config::WgPeer p = console_->ConfigRecord().WgPeers.at(0);
    EXPECT_EQ(p.Quota, c.quotaStored);
    EXPECT_EQ(p.QuotaPeriod, c.periodStored);
    EXPECT_EQ(p.QuotaResetDay, c.dayStored);
    EXPECT_EQ(console_->ConfigText().find("\"Quota\"") != std::string::npos, !c.quotaStored.empty());
    std::string page = Get("/peer/" + id).body;
    EXPECT_EQ(InputValue(page, "quota"), c.quotaStored);
    EXPECT_EQ(page.find("id=\"peer-quota\"") != std::string::npos, !c.quotaStored.empty());
    EXPECT_NE(page.find("GB and MB are decimal (1 GB = 1000 MB = 1,000,000,000 bytes), GiB and MiB binary"),
              std::string::npos);
  }
  // A form without the quota's fields keeps what is stored.
  ASSERT_EQ(Post("/peer/" + id, Form(FormOfPage(Get("/peer/" + id).body, {{"quota", "3 GB"}}))).status, 303);
  ASSERT_EQ(Post("/peer/" + id, Form(FormOfPage(Get("/peer/" + id).body, {}))).status, 303);
  EXPECT_EQ(console_->ConfigRecord().WgPeers.at(0).Quota, "3 GB");
  std::string before = console_->ConfigText();
  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {{"quota", "lots"}},
      {{"quota", "0 GB"}},
      {{"quota", "50"}},
      {{"quota", "2 GB"}, {"quotaperiod", "year"}},
      {{"quota", "2 GB"}, {"quotaperiod", "month"}, {"quotaresetday", "29"}},
      {{"quota", "2 GB"}, {"quotaperiod", "month"}, {"quotaresetday", "0"}},
  };
  for (const auto& changes : refused) {
    const std::string field = changes.back().first;
    SCOPED_TRACE(field + "=" + changes.back().second);
    Response r = Post("/peer/" + id, Form(FormOfPage(Get("/peer/" + id).body, changes)));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("id=\"" + field + "-error\""), std::string::npos) << r.body;
  }
  EXPECT_EQ(console_->ConfigText(), before);
}

// A console whose peer Phone (a quota of 2 MB a day) used 3 MB today, as its
// traffic file says; the tunnel started. The calls of ip and wg, the log and
// the pages show what the one in-force check decided.
class QuotaConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg = config::Decode(testhttp::SetUpConfig("admin", "pw"), nullptr);
    phone_.ID = config::NewID();
    phone_.Name = "Phone";
    phone_.Enabled = true;
    phone_.Address = "10.6.0.2";
    phone_.AllowedIPs = "10.6.0.2/32";
    auto keys = config::NewKeyPair();
    phone_.PrivateKey = keys->PrivateKey;
    phone_.PublicKey = keys->PublicKey;
    phone_.Quota = "2 MB";
    phone_.QuotaPeriod = "day";
    cfg.WgPeers = {phone_};
    cfg.WgPeersNull = false;
    c_ = std::make_unique<Console>(config::Encode(cfg));
    ASSERT_TRUE(c_->Running()) << c_->Log();
    ASSERT_TRUE(c_->Terminate(std::chrono::seconds(10)));
    today_ = traffic::DayNumber(lib::Time::Now());
    traffic::TrafficState state;
    state[phone_.ID] = traffic::PeerTraffic{phone_.PublicKey, 2'000'000, 1'000'000, 0, 0, {{today_, 2'000'000, 1'000'000}}};
    ASSERT_TRUE(testing_support::WriteFile(StateFile(), *traffic::EncodeTraffic(state), 0600));
    c_->Restart();
    ASSERT_TRUE(c_->Running()) << c_->Log();
    testhttp::FakeHost(*c_);
    cookie_ = c_->LoginCookie("admin", "pw");
    ASSERT_EQ(c_->Post("/network", "action=start", cookie_).status, 303);
  }
  std::string StateFile() const { return (c_->Dir() / "tarnvel-traffic.state").string(); }
  std::string Calls() const { return ReadAll(c_->Dir() / "bin" / "calls.log"); }
  void ClearCalls() const { std::ofstream(c_->Dir() / "bin" / "calls.log", std::ios::trunc); }
  // A `wg set` that puts the peer on (with its Allowed IPs), or one that removes it.
  bool PutOn() const {
    std::istringstream in(Calls());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("wg set wg0 peer " + phone_.PublicKey) && line.find(" allowed-ips ") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  bool TakenOff() const { return Calls().find("wg set wg0 peer " + phone_.PublicKey + " remove") != std::string::npos; }
  // The minute's work, run at once, with the wall clock shifted by seconds.
  void Minute(int64_t shift) const {
    ASSERT_EQ(c_->Post("/test/clock", "shift=" + std::to_string(shift)).status, 200);
  }
  size_t Count(const std::string& line) const {
    std::string log = c_->Log();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  std::string Day(int64_t offset) const { return traffic::DayText(today_ + offset); }

  config::WgPeer phone_;
  std::unique_ptr<Console> c_;
  std::string cookie_;
  int64_t today_ = 0;
};

// Over its quota, the peer never goes on at the start; the dashboard and its
// page say so with the bar full; the turn of the period puts it back, the
// clock set back takes it off again with the log line; a raised quota puts
// it on at once and a lowered one takes it off; "Reset use" brings it back.
TEST_F(QuotaConsole, OverItsQuotaAPeerIsOffUntilThePeriodTurnsOrItsUseIsReset) {
  EXPECT_EQ(Calls().find(phone_.PublicKey), std::string::npos) << Calls();
  std::string dash = c_->Get("/network", cookie_).body;
  EXPECT_NE(dash.find("<tr class=\"peer disabled\">"), std::string::npos) << dash;
  EXPECT_NE(dash.find("title=\"Quota of 2 MB used, off until " + Day(1) + "\">over quota</span>"), std::string::npos)
      << dash;
  EXPECT_NE(dash.find("<span class=\"quota\" title=\"Quota today, " + Day(0) + "\">3.0 MB of 2 MB</span>"),
            std::string::npos)
      << dash;
  EXPECT_NE(c_->Get("/network?filter=disabled", cookie_).body.find("href=\"/peer/" + phone_.ID + "\""), std::string::npos);
  std::string page = c_->Get("/peer/" + phone_.ID, cookie_).body;
  EXPECT_NE(page.find("id=\"peer-over-quota\""), std::string::npos);
  EXPECT_NE(page.find("Used 3.0 MB of 2 MB today, " + Day(0) + "; the next period begins on " + Day(1)),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<progress class=\"w-100 over-quota\" id=\"quota-bar\" value=\"2000000\" max=\"2000000\">100%"),
            std::string::npos)
      << page;

  // The next day: a new period, back on.
  ClearCalls();
  Minute(86400);
  EXPECT_TRUE(PutOn()) << Calls();
  EXPECT_EQ(Count("peer Phone: within its quota again, back on wg0"), 1u) << c_->Log();
  // Today again: off, with the day it comes back on.
  ClearCalls();
  Minute(0);
  EXPECT_TRUE(TakenOff()) << Calls();
  EXPECT_EQ(Count("peer Phone: quota of 2 MB used, off until " + Day(1) + "\n"), 1u) << c_->Log();
  ClearCalls();
  Minute(0);  // nothing more to do
  EXPECT_FALSE(PutOn() || TakenOff()) << Calls();

  // A raised quota puts it on at its save, a lowered one takes it off.
  auto form = [&](const std::string& quota) {
    return "id=" + phone_.ID + "&name=Phone&enabled=true&address=10.6.0.2&allowedips=10.6.0.2%2F32&privatekey=" +
           lib::text::QueryEscape(phone_.PrivateKey) + "&publickey=" + lib::text::QueryEscape(phone_.PublicKey) +
           "&quota=" + lib::text::QueryEscape(quota) + "&quotaperiod=day&action=save";
  };
  ClearCalls();
  ASSERT_EQ(c_->Post("/peer/" + phone_.ID, form("5 MB"), cookie_).status, 303);
  EXPECT_TRUE(PutOn()) << Calls();
  ClearCalls();
  ASSERT_EQ(c_->Post("/peer/" + phone_.ID, form("2 MB"), cookie_).status, 303);
  EXPECT_TRUE(TakenOff()) << Calls();
  EXPECT_EQ(Count("peer Phone: quota of 2 MB used, off until " + Day(1) + "\n"), 2u) << c_->Log();

  // Reset use: back on at once, the reset kept in the file, and it stays on.
  ClearCalls();
  Response reset = c_->Post("/peer/" + phone_.ID, "id=" + phone_.ID + "&action=resetuse", cookie_);
  EXPECT_EQ(reset.status, 303);
  EXPECT_TRUE(PutOn()) << Calls();
  EXPECT_EQ(Count("peer Phone: use reset\n"), 1u) << c_->Log();
  auto kept = traffic::DecodeTraffic(ReadAll(StateFile()));
  ASSERT_TRUE(kept) << kept.error().reason;
  EXPECT_EQ(kept->at(phone_.ID).reset, (traffic::UseReset{today_, 3'000'000, 3'000'000, true}));
  ClearCalls();
  Minute(0);
  EXPECT_FALSE(TakenOff()) << Calls();
  page = c_->Get("/peer/" + phone_.ID, cookie_).body;
  EXPECT_EQ(page.find("id=\"peer-over-quota\""), std::string::npos);
  EXPECT_EQ(c_->Get("/network?filter=disabled", cookie_).body.find("href=\"/peer/" + phone_.ID + "\""), std::string::npos);
  EXPECT_NE(page.find("Used 0 B of 2 MB today"), std::string::npos) << page;
  // Of a peer that is not stored there is nothing to reset.
  EXPECT_EQ(c_->Post("/peer/" + config::NewID(), "id=" + config::NewID() + "&action=resetuse", cookie_).status, 400);
}

// The period's use is kept across a restart of the console: over its quota
// before, the peer stays off after.
TEST_F(QuotaConsole, ARestartNeitherForgivesNorCountsTwice) {
  ASSERT_TRUE(c_->Terminate(std::chrono::seconds(10)));
  auto kept = traffic::DecodeTraffic(ReadAll(StateFile()));
  ASSERT_TRUE(kept) << kept.error().reason;
  EXPECT_EQ(kept->at(phone_.ID).days, (std::vector<traffic::DayTraffic>{{today_, 2'000'000, 1'000'000}}));
  c_->Restart();
  ASSERT_TRUE(c_->Running()) << c_->Log();
  testhttp::FakeHost(*c_);
  cookie_ = c_->LoginCookie("admin", "pw");
  ClearCalls();
  ASSERT_EQ(c_->Post("/network", "action=start", cookie_).status, 303);
  EXPECT_EQ(Calls().find(phone_.PublicKey), std::string::npos) << Calls();
  EXPECT_NE(c_->Get("/peer/" + phone_.ID, cookie_).body.find("Used 3.0 MB of 2 MB"), std::string::npos);
}

}  // namespace
