// /metrics against the real binary: off until the server page turns it on,
// the token shown once and kept only as its hash, the text read by Debian's
// Prometheus client parser (tests/support/metrics_parse.py) with hostile
// peer names, a new token ending the old one, off again; a wrong or missing
// token refused and throttled per source; no session, no page headers, and
// the Host check still applies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "access/metrics_token.h"
#include "config/settings.h"
#include "lib/metrics/exposition.h"
#include "lib/process/process.h"
#include "lib/text/text.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/peer_record.h"
#include "tests/support/wg_keys.h"

namespace {

using testhttp::Call;
using testhttp::Console;
using testhttp::ElementText;

const std::string kOddName = "Ann's \"phone\" \\ x\n} 1 # TYPE caf\xC3\xA9";

std::string WithPeers(const std::string& hash = "") {
  config::Config c = config::Decode(testhttp::SetUpConfig("admin", "pw"), nullptr);
  c.WgPeers = {testing_host::Client({.id = "p1", .name = kOddName, .address = "10.6.0.2",
                                     .publicKey = testing_host::keys::kKey1}),
               testing_host::Client({.id = "p2", .name = "laptop", .address = "10.6.0.3",
                                     .publicKey = testing_host::keys::kKey2, .enabled = false})};
  c.WgPeersNull = false;
  c.MetricsTokenHash = hash;
  return config::Encode(c);
}

testhttp::Response Scrape(const Console& c, const std::string& authorization, const std::string& source = "",
                          const std::string& cookie = "") {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
  return c.Do(Call{"GET", "/metrics", cookie, "", headers, source});
}

// What the checker of tests/support/metrics_parse.py says of a text: its
// output when it passes, "FAIL: <why>" when not.
std::string Parsed(const Console& c, const std::string& text, const std::vector<std::string>& query = {}) {
  std::filesystem::path file = c.Dir() / "scrape.txt";
  std::ofstream(file, std::ios::binary) << text;
  std::vector<std::string> argv{"/usr/bin/python3", std::string(TARNVEL_SOURCE_DIR) + "/tests/support/metrics_parse.py",
                                file.string()};
  argv.insert(argv.end(), query.begin(), query.end());
  auto r = lib::process::Run(argv, lib::process::Output::Combined, {.timeout = std::chrono::seconds(30)});
  return r.ok() ? std::string(lib::text::TrimSpace(r.output)) : "FAIL: " + r.error + ": " + r.output;
}

std::string NewToken(const Console& c, const std::string& cookie, const std::string& action) {
  auto page = c.Post("/server/metrics", "action=" + action, cookie);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  return ElementText(page.body, "metrics-token");
}

TEST(MetricsRoute, OffUntilTurnedOnThenItsTokenAloneOpensIt) {
  Console c(WithPeers());
  ASSERT_TRUE(c.Running()) << c.Log();
  EXPECT_EQ(Scrape(c, "").status, 404);
  std::string cookie = c.LoginCookie("admin", "pw");
  EXPECT_NE(c.Get("/server", cookie).body.find("id=\"metrics-on\""), std::string::npos);
  // The switch is a console page: no session, another site's form, change nothing.
  std::string before = c.ConfigText();
  EXPECT_EQ(c.Post("/server/metrics", "action=on").Header("Location"), "/login");
  auto foreign = c.Do(Call{"POST", "/server/metrics", cookie, "action=on", {{"Origin", "http://evil.example"}}, {}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(c.ConfigText(), before);

  std::string token = NewToken(c, cookie, "on");
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(c.ConfigRecord().MetricsTokenHash, gate::MetricsTokenHash(token));
  EXPECT_EQ(c.ConfigText().find(token), std::string::npos);
  std::string server = c.Get("/server", cookie).body;
  EXPECT_EQ(server.find(token), std::string::npos);  // shown once only
  EXPECT_NE(server.find("id=\"metrics-off\""), std::string::npos);

  auto scrape = Scrape(c, "Bearer " + token);
  ASSERT_EQ(scrape.status, 200) << scrape.body;
  EXPECT_EQ(scrape.Header("Content-Type"), lib::metrics::kContentType);
  EXPECT_EQ(scrape.Header("Cache-Control"), "no-store");
  EXPECT_EQ(scrape.SetCookieLine(), "");
  EXPECT_EQ(scrape.Header("Content-Security-Policy"), "");  // not a page
  EXPECT_EQ(scrape.Header("X-Frame-Options"), "");
  std::string all = Parsed(c, scrape.body);
  EXPECT_FALSE(all.starts_with("FAIL")) << all << "\n" << scrape.body;
  const std::pair<std::vector<std::string>, std::string> samples[] = {
      {{"tarnvel_peer_enabled", "id=p1", "name=" + kOddName, "address=10.6.0.2"}, "1"},
      {{"tarnvel_peer_enabled", "id=p2", "name=laptop"}, "0"},
      {{"tarnvel_peer_received_bytes_total", "id=p1"}, "0"},
      {{"tarnvel_peer_online", "id=p2"}, "0"},
      {{"tarnvel_interface_up", "interface=wg0"}, "0"},
      {{"tarnvel_interface_listen_port", "interface=wg0"}, "51820"},
      {{"tarnvel_build_info", "version=" + std::string(config::Version)}, "1"},
  };
  for (const auto& [query, value] : samples) EXPECT_EQ(Parsed(c, scrape.body, query), value) << query[0];
  EXPECT_EQ(Parsed(c, scrape.body, {"tarnvel_peer_latest_handshake_age_seconds", "id=p1"}).find("FAIL"), 0u);
  EXPECT_GT(std::stoll(Parsed(c, scrape.body, {"process_resident_memory_bytes"})), 0);
  EXPECT_EQ(c.Do(Call{"HEAD", "/metrics", "", "", {{"Authorization", "Bearer " + token}}, {}}).status, 200);
  EXPECT_EQ(c.Do(Call{"POST", "/metrics", "", "x=1", {{"Authorization", "Bearer " + token}}, {}}).status, 405);

  // A new token ends the one before; off, /metrics answers nothing more.
  std::string second = NewToken(c, cookie, "new");
  EXPECT_NE(second, token);
  EXPECT_EQ(Scrape(c, "Bearer " + token, "127.0.0.4").status, 401);
  EXPECT_EQ(Scrape(c, "Bearer " + second, "127.0.0.4").status, 200);
  EXPECT_EQ(c.Post("/server/metrics", "action=off", cookie).Header("Location"), "/server#metrics");
  EXPECT_EQ(Scrape(c, "Bearer " + second).status, 404);
  EXPECT_EQ(c.ConfigText().find("MetricsTokenHash"), std::string::npos);
  std::string log = c.Log();
  EXPECT_NE(log.find("Metrics turned on\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Metrics token replaced\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Metrics turned off\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;  // never a token
  EXPECT_EQ(log.find(second), std::string::npos) << log;
}

// A few refusals from one source are free; then each further scrape from it
// waits (429 with Retry-After, even with the right token), while another
// source scrapes. A session cookie is no token.
TEST(MetricsRoute, WrongOrMissingTokensAreRefusedAndThrottledPerSource) {
  const std::string token = "a-long-random-token-the-test-knows";
  Console c(WithPeers(gate::MetricsTokenHash(token)));
  ASSERT_TRUE(c.Running()) << c.Log();
  std::string cookie = c.LoginCookie("admin", "pw");
  const struct {
    std::string authorization, cookie;
  } refused[] = {
      {"", ""}, {"Bearer wrong", ""}, {"Basic YWRtaW46cHc=", ""}, {"", cookie},
      {"Bearer " + gate::MetricsTokenHash(token), ""},  // the stored hash is no token
  };
  for (const auto& r : refused) {
    auto answer = Scrape(c, r.authorization, "127.0.0.2", r.cookie);
    EXPECT_EQ(answer.status, 401) << r.authorization;
    EXPECT_EQ(answer.Header("WWW-Authenticate"), "Bearer realm=\"tarnvel metrics\"");
    EXPECT_EQ(answer.body.find("tarnvel_"), std::string::npos);
  }
  auto waiting = Scrape(c, "Bearer " + token, "127.0.0.2");
  EXPECT_EQ(waiting.status, 429);
  EXPECT_EQ(waiting.Header("Retry-After"), "1");
  EXPECT_EQ(waiting.body.find("tarnvel_"), std::string::npos);
  EXPECT_EQ(Scrape(c, "Bearer " + token, "127.0.0.3").status, 200);
  // The Host check applies as to every route.
  auto rebound = c.Do(Call{"GET", "/metrics", "", "", {{"Authorization", "Bearer " + token}, {"Host", "evil.example"}}, {}});
  EXPECT_EQ(rebound.status, 421);
  std::string log = c.Log();
  EXPECT_NE(log.find(" metrics: refused a missing token from 127.0.0.2\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" metrics: refused a wrong token from 127.0.0.2\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" metrics: throttled from 127.0.0.2\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

}  // namespace
