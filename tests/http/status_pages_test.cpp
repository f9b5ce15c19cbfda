// The status, log and help pages against the real binary with a scripted host:
// tool output shown as text, empty boxes when a tool fails, and the help
// page's examples filled with this installation's values.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/support/console.h"
#include "tests/support/page_fixture.h"

namespace {

using testhttp::Call;
using testhttp::Console;
using testhttp::ElementText;

// The console is running against the scripted host and already logged in by the time a test body
// starts. FakeHost goes in before the login, and a test that needs another tool answer replaces
// that one script afterwards. Each Get sends the one cookie taken at construction.
struct Pages {
  // The login below uses admin and pw, so a json passed in has to keep that account. WithConfig
  // starts from the same set-up record, which lets a test change other fields freely.
  explicit Pages(const std::string& json = testhttp::SetUpConfig("admin", "pw")) : c(json) {
    testhttp::FakeHost(c);
    cookie = c.LoginCookie("admin", "pw");
  }
  testhttp::Response Get(const std::string& target) const { return c.Get(target, cookie); }
  Console c;
  std::string cookie;
};

// Edits the decoded record instead of the JSON text, so a test names only the fields it cares
// about and the rest stay as SetUpConfig made them.
std::string WithConfig(const std::function<void(config::Config&)>& change) {
  std::string err;
  config::Config cfg = config::Decode(testhttp::SetUpConfig("admin", "pw"), &err);
  change(cfg);
  return config::Encode(cfg);
}

TEST(StatusPage, ShowsTheDeviceAndTheRoutesAsText) {
  // The caption names the interface the command runs for, whatever the
  // server record holds.
  Pages p(WithConfig([](config::Config& c) { c.WgSelf.WgInterface = "wg9"; }));
  // The markup in the answer is there to show whether the page escapes tool output.
  testhttp::FakeTool(p.c, "wg", testhttp::OnlyAnswers("wg", "'show wg0') echo 'interface: wg0 <b>up</b>';;"));
  auto r = p.Get("/wgstatus");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<title>WireGuard Status</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<code>wg show dev wg0</code>"), std::string::npos);
  EXPECT_EQ(ElementText(r.body, "wg-show"), "interface: wg0 &lt;b&gt;up&lt;/b&gt;\n");
  // Only wg was replaced, so the routes still come from the answers FakeHost installed.
  EXPECT_NE(ElementText(r.body, "ip-route").find("default via 10.0.0.1 dev eth0\n"), std::string::npos);
  // The caption reads "wg show dev wg0" but the command run has no "dev"; the two strings are
  // checked apart and must not be aligned by mistake.
  EXPECT_EQ(testhttp::CountCalls(p.c, "wg show wg0"), 1u);
}

TEST(StatusPage, AFailingToolLeavesItsBoxEmpty) {
  Pages p;
  // The tunnel is stopped in the scripted host: wg fails, the routes remain.
  auto stopped = p.Get("/wgstatus");
  EXPECT_EQ(stopped.status, 200);
  // ElementText gives "" for a box that is present but empty and "<no element ...>" for one that
  // is absent, so this also proves the box is still on the page.
  EXPECT_EQ(ElementText(stopped.body, "wg-show"), "");
  EXPECT_NE(ElementText(stopped.body, "ip-route"), "");
  // ip writes part of its output, then fails: nothing of it is shown.
  testhttp::FakeTool(p.c, "ip", testhttp::OnlyAnswers("ip", "'route show') echo 'default via 10.0.0.1'; exit 2;;"));
  auto failing = p.Get("/wgstatus");
  EXPECT_EQ(failing.status, 200);
  EXPECT_EQ(ElementText(failing.body, "ip-route"), "");
  // A tool whose script is gone fails differently from one that runs and exits non-zero, yet the
  // page must still answer 200.
  std::filesystem::remove(p.c.Dir() / "bin" / "ip");
  std::filesystem::remove(p.c.Dir() / "bin" / "wg");
  auto missing = p.Get("/wgstatus");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(ElementText(missing.body, "wg-show"), "");
}

// With an IPv6 client network the status page shows the IPv6 routes too (a
// peer's IPv6 endpoint in brackets, as wg prints it) and the help page the
// two networks; an IPv4-only console runs no IPv6 listing.
TEST(StatusPage, BothFamiliesWhenIPv6IsOn) {
  Pages four;
  auto v4 = four.Get("/wgstatus");
  EXPECT_EQ(ElementText(v4.body, "ip-route6"), "<no element ip-route6>");
  // Counting the calls tells a listing that was never run from one that was run and then left off
  // the page.
  EXPECT_EQ(testhttp::CountCalls(four.c, "ip -6 route show"), 0u);
  EXPECT_NE(ElementText(four.Get("/readme").body, "help-ipv4-only"), "<no element help-ipv4-only>");
  EXPECT_EQ(ElementText(four.Get("/readme").body, "help-home6"), "<no element help-home6>");

  Pages p(WithConfig([](config::Config& c) {
    c.NetworkCIDR6 = "fd12:3456:789a::/64";
    // The server's addresses are one comma-separated string, so the IPv6 address is appended to
    // the IPv4 one already there.
    c.WgSelf.Address += ", fd12:3456:789a::1";
  }));
  testhttp::FakeTool(p.c, "wg", testhttp::OnlyAnswers("wg", "'show wg0') echo '  endpoint: [2001:db8::7]:51820';;"));
  // One script answers for both families, so the IPv4 listing needs its own arm beside the "-6"
  // one.
  testhttp::FakeTool(p.c, "ip", testhttp::OnlyAnswers("ip", "'route show') echo 'default via 10.0.0.1';;\n"
                                                          "'-6 route show') echo 'fd12:3456:789a::/64 dev wg0';;"));
  auto r = p.Get("/wgstatus");
  EXPECT_EQ(ElementText(r.body, "wg-show"), "  endpoint: [2001:db8::7]:51820\n");
  EXPECT_EQ(ElementText(r.body, "ip-route6"), "fd12:3456:789a::/64 dev wg0\n");
  auto help = p.Get("/readme");
  EXPECT_EQ(ElementText(help.body, "help-network6"), "fd12:3456:789a::/64");
  EXPECT_EQ(ElementText(help.body, "help-ipv4-only"), "<no element help-ipv4-only>");
  EXPECT_NE(ElementText(help.body, "help-home6").find("IPv6 home networks"), std::string::npos) << help.body;
}

TEST(LogPage, ShowsJournalMarkupAsTextAndAnEmptyBoxWhenUnreadable) {
  Pages p;
  testhttp::FakeTool(p.c, "journalctl",
                     testhttp::OnlyAnswers("journalctl", "'-re -n 1024 -u tarnvel') "
                                                         "echo 'Dec 14 tarnvel[1]: <script>alert(1)</script> & \"quoted\"';;"));
  auto r = p.Get("/wglog");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<title>WireGuard Log</title>"), std::string::npos);
  // The caption orders the flags differently from the command that runs; the fake's pattern and
  // the call check below use the order that runs.
  EXPECT_NE(r.body.find("<code>journalctl -u tarnvel -ren 1024</code>"), std::string::npos);
  EXPECT_NE(r.body.find("Latest on top"), std::string::npos);
  EXPECT_EQ(ElementText(r.body, "journal"),
            "Dec 14 tarnvel[1]: &lt;script&gt;alert(1)&lt;/script&gt; &amp; &#34;quoted&#34;\n");
  // The search includes "alert" so that a script element belonging to the page itself would not
  // match.
  EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
  // Being the last recorded call also means the page runs no host command after reading the
  // journal.
  EXPECT_EQ(testhttp::Calls(p.c).back(), "journalctl -re -n 1024 -u tarnvel");

  // The message goes to stderr with exit status 1, and none of it may reach the box.
  testhttp::FakeTool(p.c, "journalctl", testhttp::OnlyAnswers("journalctl", "'-re -n 1024 -u tarnvel') "
                                                                          "echo 'Failed to iterate through journal: Bad message' >&2; exit 1;;"));
  auto unreadable = p.Get("/wglog");
  EXPECT_EQ(unreadable.status, 200);
  EXPECT_EQ(ElementText(unreadable.body, "journal"), "");
  // The page shows only an empty box, so the console's log is where the command has to be named.
  EXPECT_NE(p.c.Log().find("journalctl -re -n 1024 -u tarnvel"), std::string::npos);
}

TEST(ReadPages, AnswerEachMethodAsTheirPageSays) {
  Pages p;
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  // An empty location means no Location header is expected. The two redirects differ: a POST to
  // the status page returns to that page, one to the log page goes to the root.
  const Case cases[] = {
      {"POST", "/wgstatus", 303, "/wgstatus"},
      {"POST", "/wglog", 303, "/"},
      {"POST", "/readme", 200, ""},
      {"PUT", "/wgstatus", 200, ""},
      {"DELETE", "/wglog", 200, ""},
      {"PUT", "/readme", 200, ""},
  };
  // The requests carry "action=save", so the stored file is compared before and after to show that
  // none of them saved anything.
  std::string before = p.c.ConfigText();
  for (const Case& k : cases) {
    auto r = p.c.Do(Call{k.method, k.target, p.cookie, "action=save", {}, {}});
    SCOPED_TRACE(k.method + " " + k.target);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.Header("Location"), k.location);
    if (k.status == 200) {
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_EQ(p.c.ConfigText(), before);
}

TEST(HelpPage, FillsTheRouteAndPortExamplesWithThisInstallation) {
  Pages p(WithConfig([](config::Config& c) {
    c.NetworkCIDR = "192.168.99.0/24";
    c.WgSelf.ListenPort = "51820";
  }));
  auto r = p.Get("/readme");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<title>Config</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<h2>Configuration Help</h2>"), std::string::npos);
  EXPECT_EQ(ElementText(r.body, "route-examples"),
            "ip route add 192.168.99.0/24 via 10.0.0.5\n"
            "route add dest 192.168.99.0 mask 255.255.255.0 gateway 10.0.0.5 metric 1");
  EXPECT_EQ(ElementText(r.body, "route-destination"), "192.168.99.0/24");
  EXPECT_EQ(ElementText(r.body, "route-next-hop"), "10.0.0.5");
  // Cutting the page down to this one list keeps a matching box elsewhere from satisfying the
  // checks.
  std::string forward = r.body.substr(r.body.find("id=\"port-forward\""));
  forward = forward.substr(0, forward.find("</dl>"));
  for (const char* part : {"<code class=\"box\">Any</code>", "<code class=\"box\">UDP</code>"}) {
    EXPECT_NE(forward.find(part), std::string::npos) << part;
  }
  size_t port = forward.find("<code class=\"box\">51820</code>");
  // This has to stop the test on a miss: npos + 1 wraps to 0, and the second search would start
  // over from the beginning.
  ASSERT_NE(port, std::string::npos);
  // The port must appear twice, so the search resumes one character past the first match.
  EXPECT_NE(forward.find("<code class=\"box\">51820</code>", port + 1), std::string::npos);
  EXPECT_NE(r.body.find("registered trademarks of Jason A. Donenfeld"), std::string::npos);
}

TEST(HelpPage, ShowsEmptyValuesWhereTheProbesHaveNone) {
  Pages p(WithConfig([](config::Config& c) {
    c.NetworkCIDR = "not a network";
    c.WgSelf.ListenPort = "";
  }));
  // No default route in the console's network.
  ASSERT_TRUE(testhttp::TestNetworkIp({"route", "delete", "default"}));
  auto r = p.Get("/readme");
  ASSERT_EQ(r.status, 200) << r.body;
  // Text that is no network is repeated as it stands in the first command, while the second has
  // nothing for destination, mask and gateway; the double spaces mark those empty values.
  EXPECT_EQ(ElementText(r.body, "route-examples"),
            "ip route add not a network via \nroute add dest  mask  gateway  metric 1");
  EXPECT_EQ(ElementText(r.body, "route-next-hop"), "");
  std::string forward = r.body.substr(r.body.find("id=\"port-forward\""));
  forward = forward.substr(0, forward.find("</dl>"));
  // A file without a port: the port the tunnel uses, 51820, in both boxes.
  size_t port = 0;
  for (size_t at = forward.find("<code class=\"box\">51820</code>"); at != std::string::npos;
       at = forward.find("<code class=\"box\">51820</code>", at + 1)) {
    ++port;
  }
  EXPECT_EQ(port, 2u) << forward;
  size_t empty = 0;
  for (size_t at = forward.find("<code class=\"box\"></code>"); at != std::string::npos;
       at = forward.find("<code class=\"box\"></code>", at + 1)) {
    ++empty;
  }
  // Exactly one shows that the empty ListenPort left no blank box; unfilled port boxes would bring
  // the count to three.
  EXPECT_EQ(empty, 1u);  // the next hop
  // The dashboard shows the missing local address empty as well.
  EXPECT_EQ(ElementText(p.Get("/network").body, "host-ip"), "");
  // The route belongs to the test network and not to this console, so it is put back for whatever
  // uses that network next.
  EXPECT_TRUE(testhttp::TestNetworkIp({"route", "add", "default", "via", "10.0.0.1"}));
}

}  // namespace

namespace {

// A file that stops decoding while the console runs: each of these pages
// answers the short 500, runs no host command and writes nothing.
TEST(ConsolePages, ADamagedFileGetsA500AndNoAction) {
  // The login has to come before the file is damaged, since the requests below need a valid
  // cookie.
  Pages p;
  // Drops the calls recorded so far, so that the list checked at the end holds only what these
  // requests caused.
  testhttp::ClearCalls(p.c);
  std::string good = p.c.ConfigText();
  const std::string broken = good.substr(0, good.size() / 2);
  // The temporary stream is closed at the end of this statement, so the half file is on disk
  // before the first request.
  std::ofstream(p.c.Dir() / "tarnvel.json", std::ios::binary) << broken;
  const std::pair<std::string, std::string> calls[] = {
      {"GET", "/network"}, {"POST", "/network"}, {"GET", "/server"}, {"POST", "/server"},
      {"GET", "/wgstatus"}, {"GET", "/wglog"}, {"GET", "/readme"}};
  for (const auto& [method, target] : calls) {
    auto r = p.c.Do(Call{method, target, p.cookie, "action=start&name=x", {}, {}});
    SCOPED_TRACE(method + " " + target);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("Internal Server Error: ")) << r.body;
  }
  EXPECT_EQ(testhttp::Calls(p.c), std::vector<std::string>{});
  // The damaged text must stay byte for byte: the console neither repairs it nor replaces it with
  // a record from memory.
  EXPECT_EQ(p.c.ConfigText(), broken);
}

}  // namespace
