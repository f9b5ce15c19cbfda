// Share links against the real binary: made on the peer page, a GET that
// shows only the button, the open counted at the POST and covering the page,
// its QR code and its download, the opens and the expiry (through the test
// clock), revocation by the page, by new keys and by deletion, one 404 for
// every refusal, the Host and origin checks, the state file, and 10,000
// guessed tokens from many addresses finding nothing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "access/share_links.h"
#include "config/identity.h"
#include "lib/text/text.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/token_guesses.h"

namespace {

using testhttp::Call;
using testhttp::Console;
using testhttp::Response;

config::WgPeer PeerNamed(const std::string& name, const std::string& address) {
  config::WgPeer p = *config::NewWgPeer();
  p.Name = name;
  p.Address = address;
  p.AllowedIPs = address + "/32";
  p.Enabled = true;
  return p;
}

class ShareLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg = config::Decode(testhttp::SetUpConfig("admin", "pw"), nullptr);
    cfg.WgSelf.FQDN = "vpn.example.org";
    cfg.WgPeers = {PeerNamed("Phone", "10.6.0.2"), PeerNamed("Tablet", "10.6.0.3")};
    cfg.WgPeersNull = false;
    id_ = cfg.WgPeers[0].ID;
    console_ = std::make_unique<Console>(config::Encode(cfg));
    ASSERT_TRUE(console_->Running()) << console_->Log();
    cookie_ = console_->LoginCookie("admin", "pw");
    ASSERT_FALSE(cookie_.empty()) << console_->Log();
  }

  // A new link of the peer from its page; the path of the link it shows.
  std::string Make(const std::string& fields = "", const std::string& id = "") {
    Response r = console_->Post("/peer/" + (id.empty() ? id_ : id) + "/share", "action=make" + fields, cookie_);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string shown = testhttp::ElementText(r.body, "share-link");
    std::string prefix = "http://" + console_->Host();
    EXPECT_TRUE(shown.starts_with(prefix + "/share/")) << shown;
    return shown.substr(std::min(prefix.size(), shown.size()));
  }
  // A request of a device: from the address given, or from one of its own,
  // so that the refusals a test counts on hold up no other request.
  Response Visit(const std::string& method, const std::string& target, const std::string& grant = "",
                 const std::string& source = "") const {
    Call c{method, target, "", "", {{"Origin", "http://" + console_->Host()}},
           source.empty() ? testing_support::GuesserAddress(100000 + ++visits_) : source};
    if (!grant.empty()) c.headers.emplace_back("Cookie", "share-open=" + grant);
    return console_->Do(c);
  }
  // The button pressed: the grant cookie's value, empty when none was given.
  std::string Open(const std::string& link, const std::string& source = "") const {
    Response r = Visit("POST", link, "", source);
    if (r.status != 303) return {};
    EXPECT_EQ(r.Header("Location"), link);
    for (const std::string& line : r.Headers("Set-Cookie")) {
      if (line.starts_with("share-open=")) return line.substr(11, line.find(';') - 11);
    }
    return {};
  }
  std::string PeerPage(const std::string& id = "") const {
    return console_->Get("/peer/" + (id.empty() ? id_ : id), cookie_).body;
  }
  std::string StateFile() const {
    return testing_support::ReadFile((console_->Dir() / "tarnvel-links.state").string());
  }
  void Shift(int64_t seconds) const {
    ASSERT_EQ(console_->Post("/test/clock", "shift=" + std::to_string(seconds)).status, 200);
  }

  std::unique_ptr<Console> console_;
  std::string cookie_, id_;
  mutable int visits_ = 0;
};

TEST_F(ShareLinks, AGetShowsOnlyTheButtonAndThePressOpensThePageItsQrAndDownload) {
  std::string link = Make();
  std::string token = link.substr(7);
  EXPECT_TRUE(gate::WellFormedToken(token)) << token;
  const std::string privateKey = console_->ConfigRecord().WgPeers[0].PrivateKey;
  // Previews and scanners: as many GETs as they like open nothing.
  for (const std::string method : {"GET", "HEAD", "GET", "OPTIONS"}) {
    Response r = Visit(method, link);
    SCOPED_TRACE(method);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    if (method != "HEAD") {
      EXPECT_NE(r.body.find("id=\"share-open\""), std::string::npos) << r.body;
    }
    EXPECT_EQ(r.body.find(privateKey), std::string::npos);
    EXPECT_EQ(r.body.find("Phone"), std::string::npos);
  }
  Response press = Visit("POST", link);
  ASSERT_EQ(press.status, 303);
  std::string cookieLine = press.Headers("Set-Cookie").at(0);
  EXPECT_TRUE(std::regex_match(cookieLine, std::regex("share-open=[0-9a-f]{64}; Path=" + link +
                                                      "; Max-Age=300; HttpOnly; SameSite=Strict")))
      << cookieLine;
  std::string grant = cookieLine.substr(11, 64);
  Response page = Visit("GET", link, grant);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_EQ(testhttp::ElementText(page.body, "share-name"), "Phone");
  EXPECT_NE(page.body.find("src=\"" + link + "/phone.png\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("href=\"" + link + "/phone.conf\""), std::string::npos) << page.body;
  // The same profile and QR image as the administrator's own downloads.
  Response profile = Visit("GET", link + "/phone.conf", grant);
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.body, console_->Get("/peer/" + id_ + "/file/phone.conf", cookie_).body);
  EXPECT_NE(profile.body.find("PrivateKey = " + privateKey), std::string::npos);
  EXPECT_EQ(profile.Header("Referrer-Policy"), "no-referrer");
  Response qr = Visit("GET", link + "/phone.png", grant);
  EXPECT_EQ(qr.Header("Content-Type"), "image/png");
  EXPECT_EQ(qr.body, console_->Get("/peer/" + id_ + "/phone.png", cookie_).body);
  // Pressed again by the browser whose open runs: the page, no open counted.
  EXPECT_EQ(Visit("POST", link, grant).status, 303);
  // Any other browser: the link is used.
  for (const std::string& path : {link, link + "/phone.conf", link + "/phone.png"}) {
    EXPECT_EQ(Visit("GET", path).status, 404) << path;
    EXPECT_EQ(Visit("GET", path, std::string(64, 'a')).status, 404) << path;
  }
  EXPECT_EQ(Visit("POST", link).status, 404);
  std::regex opened("share link: peer \"Phone\" opened from 127\\.[0-9.]+, opens left: 0");
  EXPECT_TRUE(std::regex_search(console_->Log(), opened)) << console_->Log();
  // Only the token's hash is kept, in a file of the owner's, beside the configuration.
  std::string state = StateFile();
  EXPECT_EQ(state.find(token), std::string::npos);
  EXPECT_NE(state.find(gate::SecretHash(token)), std::string::npos) << state;
  EXPECT_EQ(state.find(grant), std::string::npos);
  EXPECT_EQ(state.find(privateKey), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((console_->Dir() / "tarnvel-links.state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(console_->ConfigText().find(gate::SecretHash(token)), std::string::npos);
}

TEST_F(ShareLinks, OpensAreCountedAcrossBrowsersAndARestart) {
  std::string link = Make("&lifetime=1440&opens=3");
  EXPECT_NE(PeerPage().find("<td>3</td>"), std::string::npos);
  EXPECT_FALSE(Open(link, "127.0.0.2").empty());
  EXPECT_NE(PeerPage().find("<td>2 (open now)</td>"), std::string::npos) << PeerPage();
  EXPECT_FALSE(Open(link, "127.0.0.3").empty());
  console_->Restart();
  cookie_ = console_->LoginCookie("admin", "pw");
  EXPECT_NE(PeerPage().find("<td>1 (open now)</td>"), std::string::npos);
  EXPECT_FALSE(Open(link, "127.0.0.4").empty());
  EXPECT_TRUE(Open(link, "127.0.0.5").empty());
  EXPECT_EQ(Visit("GET", link, "", "127.0.0.5").status, 404);
}

TEST_F(ShareLinks, LifetimesAndOpensOutsideTheirBoundsAreRefusedBesideTheForm) {
  for (const std::string fields : {"&lifetime=0", "&lifetime=10081", "&lifetime=1h", "&opens=0", "&opens=11",
                                   "&opens=-1"}) {
    Response r = console_->Post("/peer/" + id_ + "/share", "action=make" + fields, cookie_);
    EXPECT_EQ(r.status, 400) << fields;
    EXPECT_EQ(testhttp::ElementText(r.body, "share-error"),
              "A link lasts from 1 minute to 7 days and opens 1 to 10 times.");
    EXPECT_EQ(r.body.find("id=\"share-link\""), std::string::npos);
  }
  EXPECT_EQ(StateFile().find("link "), std::string::npos);
  // The largest are taken.
  std::string link = Make("&lifetime=10080&opens=10");
  EXPECT_EQ(Visit("GET", link).status, 200);
  // Without the server's public name no profile can connect: no link is made,
  // and a link made before spends no open on it.
  config::Config cfg = console_->ConfigRecord();
  cfg.WgSelf.FQDN.clear();
  std::ofstream(console_->Dir() / "tarnvel.json", std::ios::binary) << config::Encode(cfg);
  Response refused = console_->Post("/peer/" + id_ + "/share", "action=make", cookie_);
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("No link was made: this peer has no profile to share."), std::string::npos);
  Response press = Visit("POST", link);
  EXPECT_EQ(press.status, 409);
  EXPECT_TRUE(press.body.starts_with("Conflict: the server has no public name")) << press.body;
  EXPECT_NE(StateFile().find(" 10\n"), std::string::npos) << StateFile();
}

TEST_F(ShareLinks, ExpiryFollowsTheClock) {
  std::string hour = Make();  // the default: an hour
  std::string week = Make("&lifetime=10080&opens=2");
  Shift(3590);
  EXPECT_EQ(Visit("GET", hour).status, 200);
  Shift(3601);
  EXPECT_EQ(Visit("GET", hour).status, 404);
  EXPECT_EQ(Visit("POST", hour).status, 404);
  Shift(7 * 86400 - 5);
  EXPECT_FALSE(Open(week).empty());
  Shift(7 * 86400 + 1);
  EXPECT_TRUE(Open(week).empty());  // one open left, but too late
  EXPECT_EQ(Visit("GET", week).status, 404);
}

TEST_F(ShareLinks, AnOpenCoversItsPageForFiveMinutes) {
  std::string link = Make("&opens=2");
  std::string grant = Open(link);
  Shift(290);
  EXPECT_EQ(Visit("GET", link + "/phone.conf", grant).status, 200);
  Shift(301);
  EXPECT_EQ(Visit("GET", link + "/phone.conf", grant).status, 404);
  EXPECT_EQ(Visit("GET", link, grant).status, 200);  // the button again: one open is left
  EXPECT_EQ(Visit("GET", link, grant).body.find("share-profile"), std::string::npos);
}

// The identifiers of the peer page's Revoke buttons, in the list's order (the oldest link first).
std::vector<std::string> RevokeIDs(const std::string& page) {
  std::vector<std::string> ids;
  std::regex revoke("id=\"revoke-([0-9a-f]{16})\"");
  for (auto m = std::sregex_iterator(page.begin(), page.end(), revoke); m != std::sregex_iterator(); ++m)
    ids.push_back((*m)[1]);
  return ids;
}

TEST_F(ShareLinks, RevokedByThePageByNewKeysAndByDeletion) {
  std::string first = Make(), second = Make(), opened = Make("&opens=2");
  std::string grant = Open(opened);
  std::vector<std::string> ids = RevokeIDs(PeerPage());
  ASSERT_EQ(ids.size(), 3u) << PeerPage();
  auto revoke = [&](const std::string& peer, const std::string& link) {
    return console_->Post("/peer/" + peer + "/share", "action=revoke&link=" + link, cookie_);
  };
  Response r = revoke(id_, ids[0]);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/peer/" + id_);
  EXPECT_EQ(Visit("GET", first).status, 404);
  EXPECT_EQ(Visit("GET", second).status, 200);
  // A running open goes with its link.
  revoke(id_, ids[2]);
  EXPECT_EQ(Visit("GET", opened + "/phone.conf", grant).status, 404);
  EXPECT_EQ(Visit("GET", opened, grant).status, 404);
  // Another peer's page cannot revoke this peer's link.
  std::string tablet = console_->ConfigRecord().WgPeers[1].ID;
  revoke(tablet, ids[1]);
  EXPECT_EQ(Visit("GET", second).status, 200);
  std::string tabletLink = Make("", tablet);

  // A save that keeps the keys keeps the links; new keys (both key fields cleared) void them.
  config::WgPeer phone = console_->ConfigRecord().WgPeers[0];
  std::string form = "id=" + id_ + "&name=Phone+2&enabled=true&address=10.6.0.2&allowedips=10.6.0.2%2F32&action=save";
  std::string keys = "&privatekey=" + lib::text::QueryEscape(phone.PrivateKey) +
                     "&publickey=" + lib::text::QueryEscape(phone.PublicKey);
  ASSERT_EQ(console_->Post("/peer/" + id_, form + keys, cookie_).status, 303);
  EXPECT_EQ(Visit("GET", second).status, 200);
  ASSERT_EQ(console_->Post("/peer/" + id_, form, cookie_).status, 303);
  ASSERT_NE(console_->ConfigRecord().WgPeers[0].PublicKey, phone.PublicKey);
  EXPECT_EQ(Visit("GET", second).status, 404);
  EXPECT_EQ(Visit("GET", tabletLink).status, 200);

  // Deletion takes the peer's links with it.
  std::string third = Make();
  ASSERT_EQ(console_->Post("/peer/" + id_, "id=" + id_ + "&action=delete", cookie_).status, 303);
  EXPECT_EQ(Visit("GET", third).status, 404);

  // New keys behind the pages' back (a restore, an edit of the file): void too.
  config::Config edited = console_->ConfigRecord();
  edited.WgPeers[0].PublicKey = config::NewKeyPair()->PublicKey;
  std::ofstream(console_->Dir() / "tarnvel.json", std::ios::binary) << config::Encode(edited);
  EXPECT_EQ(Visit("GET", tabletLink).status, 404);
  EXPECT_EQ(StateFile().find("link "), std::string::npos) << StateFile();
}

TEST_F(ShareLinks, EveryRefusalIsTheSame404) {
  std::string used = Make(), expired = Make("&lifetime=1&opens=2"), revoked = Make(), spent = Make();
  Open(used);
  std::string grant = Open(spent);
  std::vector<std::string> ids = RevokeIDs(PeerPage());
  ASSERT_EQ(ids.size(), 4u);
  console_->Post("/peer/" + id_ + "/share", "action=revoke&link=" + ids[2], cookie_);
  Shift(400);  // past the expiry of the one-minute link and the open of the spent one
  const std::string targets[] = {
      "/share/" + std::string(43, 'A'),  // no such link
      "/share/short",                    // not even the form of one
      "/share/" + std::string(44, 'A'),
      used, expired, revoked,
      spent + "/phone.conf",  // its open is over
      used + "/phone.png",    // never opened by this browser
  };
  auto withoutDate = [](Response r) {
    std::erase_if(r.headers, [](const auto& h) { return h.first == "Date"; });
    return r;
  };
  Response first = withoutDate(Visit("GET", targets[0]));
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body, "404 page not found\n");
  int source = 10;
  for (const std::string& t : targets) {
    for (const std::string method : {"GET", "POST"}) {
      // Each from an address of its own, which no throttle holds up yet.
      std::string from = "127.0.0." + std::to_string(++source);
      Response r = withoutDate(Visit(method, t, t.ends_with(".conf") ? grant : "", from));
      SCOPED_TRACE(method + " " + t);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, first.body);
      EXPECT_EQ(r.headers, first.headers);
    }
  }
}

TEST_F(ShareLinks, RefusalsAreThrottledPerSourceAndTheLinkThenWaitsToo) {
  std::string link = Make();
  Response r;
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 20 && r.status != 429; ++i) {
    r = Visit("GET", "/share/" + std::string(43, 'B'), "", "127.0.0.20");
    last = std::chrono::steady_clock::now();
  }
  ASSERT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Retry-After"), "1");
  // While it waits, a good token from there is answered alike: no guess can tell.
  Response good = Visit("GET", link, "", "127.0.0.20");
  if (std::chrono::steady_clock::now() - last < std::chrono::seconds(1)) {
    EXPECT_EQ(good.status, 429);
  }
  // Other sources are not held up.
  EXPECT_EQ(Visit("GET", link, "", "127.0.0.21").status, 200);
}

TEST_F(ShareLinks, TheHostAndOriginChecksStillApply) {
  std::string link = Make();
  Call rebound{"GET", link, "", "", {{"Host", "evil.example"}}, ""};
  EXPECT_EQ(console_->Do(rebound).status, 421);
  for (const auto& foreign : {std::vector<std::pair<std::string, std::string>>{{"Origin", "http://evil.example"}},
                              {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, {{"Origin", "null"}}}) {
    Call crossSite{"POST", link, "", "", foreign, ""};
    EXPECT_EQ(console_->Do(crossSite).status, 403) << foreign.back().second;
  }
  // None counted an open. The page's own button sends no referrer, so its
  // origin is opaque; the browser's Fetch Metadata says it is this console's.
  Call own{"POST", link, "", "", {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, ""};
  EXPECT_EQ(console_->Do(own).status, 303);
  EXPECT_TRUE(Open(link).empty());
  // Making and revoking take the session.
  EXPECT_EQ(console_->Post("/peer/" + id_ + "/share", "action=make").status, 303);
  EXPECT_EQ(console_->Post("/peer/" + id_ + "/share", "action=make").Header("Location"), "/login");
}

TEST_F(ShareLinks, TenThousandGuessedTokensFromManyAddressesFindNothing) {
  std::string link = Make("&opens=2");
  std::map<int, int> statuses = testing_support::GuessTokens(console_->Port(), 1000, 10);
  int total = 0;
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == 404 || status == 429) << status << " x" << count;
    total += count;
  }
  EXPECT_EQ(total, 10000);
  EXPECT_GE(statuses[404], 5000);  // five free refusals per address
  // The link is as it was: both opens left.
  EXPECT_NE(PeerPage().find("<td>2</td>"), std::string::npos);
  EXPECT_FALSE(Open(link).empty());
  EXPECT_TRUE(console_->Running());
}

}  // namespace
