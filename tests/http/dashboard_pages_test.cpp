// The dashboard's devices a page at a time against the real binary, over a
// file of 120 peers of known names: the pages and their links, the search,
// the filters and the order asked by plain GET links, out-of-range and
// unknown values, and no secret of any peer in the page.
#include <gtest/gtest.h>

#include <cstdio>

#include "lib/time/time.h"
#include "tests/support/console.h"
#include "tests/support/page_fixture.h"
#include "tests/support/peer_record.h"

namespace {

using testhttp::ElementText;

// One console process, started on a generated config and logged into once, serves the whole suite.
// Each test sends GET requests through the fixture and reads the raw HTML, with small string
// scanners in place of a parser. Expected rows are worked out by hand from the numbering of the
// generated peers, so a change to the count, names, addresses, keys or expiry dates must be
// carried into the case tables.
constexpr int kPeers = 120;

// Zero padding makes text order equal number order, so sorting by name gives an order the tests
// can predict: "Peer 020" comes before "Peer 100".
std::string Padded(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return buf;
}

// Peer i: ID "id<i>", name "Peer <119 - i>" (name order is the stored order
// backwards), address 10.6.0.<i + 2>; every tenth disabled; peer 7 expires
// in three days, peer 8 expired.
std::string FileOf120() {
  std::string err;
  config::Config c = config::Decode(testhttp::SetUpConfig("admin", "pw"), &err);
  c.NetworkCIDR = "10.6.0.0/24";
  for (int i = 0; i < kPeers; ++i) {
    // The SECRET prefix on the private and preshared keys is what the secrecy and search tests
    // look for; without it they would pass while checking nothing. The disabled peers are 9, 19
    // and so on to 119, twelve in all.
    config::WgPeer p = testing_host::Client({.id = "id" + Padded(i),
                                              .name = "Peer " + Padded(kPeers - 1 - i),
                                              .address = "10.6.0." + std::to_string(i + 2),
                                              .publicKey = "Pub" + Padded(i) + std::string(37, 'k') + "=",
                                              .privateKey = "SECRETprivate" + Padded(i) + std::string(28, 'p') + "=",
                                              .enabled = i % 10 != 9});
    p.PresharedKey = "SECRETshared" + Padded(i) + std::string(29, 's') + "=";
    c.WgPeers.push_back(p);
  }
  lib::Time now = lib::Time::Now();
  // Gives the local calendar date that many days from now as YYYY-MM-DD. Dates are relative to the
  // run, so peer 7 stays in the near future and peer 8 in the past whenever the test runs.
  auto day = [&](int days) {
    lib::CivilTime t = lib::Time::FromUnixLocal(now.UnixSeconds() + days * 86400).Civil();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(t.year), t.month, t.day);
    return std::string(buf);
  };
  c.WgPeers[7].Expires = day(3);
  c.WgPeers[8].Expires = day(-3);
  c.WgPeersNull = false;
  return config::Encode(c);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The IDs of the table's rows, in page order.
std::vector<std::string> RowIDs(const std::string& page) {
  // Cutting the page down to the table keeps links elsewhere, such as in the device blocks, out of
  // the result. A page without the table makes substr throw std::out_of_range, which fails the
  // test.
  std::string table = page.substr(page.find("id=\"devices-table\""));
  table = table.substr(0, table.find("</table>"));
  std::vector<std::string> out;
  // The class value is left unclosed so that rows carrying further classes after "peer" match as
  // well.
  const std::string row = "<tr class=\"peer";
  for (size_t at = table.find(row); at != std::string::npos; at = table.find(row, at + 1)) {
    // 12 is the length of href="/peer/ including its opening quote, so the ID starts there and
    // runs to the closing quote.
    size_t href = table.find("href=\"/peer/", at) + 12;
    out.push_back(table.substr(href, table.find('"', href) - href));
  }
  return out;
}

// The members are static because the suite's set-up runs once, before the first test, and has no
// test object. The tests share this console, so one that changed its config would change what
// later ones see.
class DashboardPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    console_ = new testhttp::Console(FileOf120());
    testhttp::FakeHost(*console_);
    cookie_ = new std::string(console_->LoginCookie("admin", "pw"));
  }
  static void TearDownTestSuite() {
    delete console_;
    delete cookie_;
  }
  static testhttp::Response Get(const std::string& target) { return console_->Get(target, *cookie_); }
  static testhttp::Console* console_;
  static std::string* cookie_;
};
testhttp::Console* DashboardPages::console_ = nullptr;
std::string* DashboardPages::cookie_ = nullptr;

TEST_F(DashboardPages, PagesOfFiftyWithLinksThatKeepTheQuery) {
  struct Case {
    std::string target;
    std::string first, last;  // IDs of the first and last rows
    size_t rows;
    std::string pageText, prev, next;  // "" when there is no such link
  };
  // 120 peers at 50 a page give 50, 50 and 20 rows. Numbers below 1 and non-numbers show page 1,
  // and those past the end show the last page. By name, page 2 holds "Peer 050" to "Peer 099",
  // which are IDs 119 - 50 = 069 down to 119 - 99 = 020. Links leave out page 1 and unknown
  // values, and carry &amp; because they are compared with raw HTML.
  const Case cases[] = {
      {"/network", "id000", "id049", 50, "Page 1 of 3", "", "/network?page=2"},
      {"/network?page=2", "id050", "id099", 50, "Page 2 of 3", "/network", "/network?page=3"},
      {"/network?page=3", "id100", "id119", 20, "Page 3 of 3", "/network?page=2", ""},
      {"/network?page=-1", "id000", "id049", 50, "Page 1 of 3", "", "/network?page=2"},
      {"/network?page=0", "id000", "id049", 50, "Page 1 of 3", "", "/network?page=2"},
      {"/network?page=99999", "id100", "id119", 20, "Page 3 of 3", "/network?page=2", ""},
      {"/network?page=abc", "id000", "id049", 50, "Page 1 of 3", "", "/network?page=2"},
      {"/network?sort=name&page=2", "id069", "id020", 50, "Page 2 of 3", "/network?sort=name",
       "/network?sort=name&amp;page=3"},
      {"/network?sort=junk&filter=junk", "id000", "id049", 50, "Page 1 of 3", "", "/network?page=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Get(c.target);
    ASSERT_EQ(r.status, 200) << r.body << console_->Log().substr(0, 2000);
    auto ids = RowIDs(r.body);
    // This must stop the test on a mismatch, since front() and back() below are undefined on an
    // empty vector.
    ASSERT_EQ(ids.size(), c.rows);
    EXPECT_EQ(ids.front(), c.first);
    EXPECT_EQ(ids.back(), c.last);
    // The table and the blocks hold the same page, and nothing else.
    EXPECT_EQ(Count(r.body, "<div class=\"device-block peer"), c.rows);
    EXPECT_EQ(ElementText(r.body, "devices-page"), c.pageText);
    EXPECT_EQ(r.body.find("id=\"devices-prev\"") != std::string::npos, !c.prev.empty());
    EXPECT_EQ(r.body.find("id=\"devices-next\"") != std::string::npos, !c.next.empty());
    if (!c.prev.empty()) {
      // The href and id are matched as one string, so the attribute order in the template matters
      // here.
      EXPECT_NE(r.body.find("href=\"" + c.prev + "\" id=\"devices-prev\""), std::string::npos);
    }
    if (!c.next.empty()) {
      EXPECT_NE(r.body.find("href=\"" + c.next + "\" id=\"devices-next\""), std::string::npos);
    }
    // The totals cover all peers, disabled ones included, whichever page is shown.
    EXPECT_NE(ElementText(r.body, "devices-totals").find("120 peers: 0 online, 120 offline"), std::string::npos);
  }
}

TEST_F(DashboardPages, SearchFilterAndOrderByPlainLinks) {
  struct Case {
    std::string target;
    std::vector<std::string> ids;  // the rows, in order
  };
  // Matches are substrings: "Peer 11" finds "Peer 110" to "Peer 119", which are id009 down to
  // id000, but not "Peer 011". The disabled filter also lists id008, whose expiry has passed; it
  // comes last because its name, "Peer 111", sorts after "Peer 110" of id009.
  const Case cases[] = {
      {"/network?q=peer+119", {"id000"}},                    // name, any case
      {"/network?q=10.6.0.12", {"id010", "id118", "id119"}},  // address: .12, .120, .121
      {"/network?q=PUB007", {"id007"}},                      // public key
      {"/network?q=SECRETprivate", {}},                      // never the private key
      {"/network?q=SECRETshared", {}},
      {"/network?filter=disabled&sort=name",
       {"id119", "id109", "id099", "id089", "id079", "id069", "id059", "id049", "id039", "id029", "id019", "id009",
        "id008"}},
      {"/network?filter=expiring", {"id007"}},
      {"/network?filter=online", {}},                         // no tunnel: nobody online
      {"/network?q=Peer+11&sort=name", {"id009", "id008", "id007", "id006", "id005", "id004", "id003", "id002",
                                        "id001", "id000"}},
      {"/network?q=nobody&page=5", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Get(c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(RowIDs(r.body), c.ids);
  }
  // The filter's count, and the form as it was asked.
  auto r = Get("/network?q=10.6.0.12&filter=offline&sort=traffic");
  // The address search finds three peers, and with no tunnel all are offline, so adding the
  // offline filter still leaves three.
  EXPECT_NE(ElementText(r.body, "devices-totals").find("; 3 match; showing 1&ndash;3"), std::string::npos)
      << ElementText(r.body, "devices-totals");
  // The search box joins the form through its form attribute, which is why the form element
  // checked below can be empty.
  EXPECT_NE(r.body.find("name=\"q\" form=\"devices-query\""), std::string::npos);
  EXPECT_NE(r.body.find("value=\"10.6.0.12\""), std::string::npos);
  EXPECT_NE(r.body.find("<option value=\"offline\" selected>Offline</option>"), std::string::npos);
  EXPECT_NE(r.body.find("<option value=\"traffic\" selected>Traffic</option>"), std::string::npos);
  EXPECT_NE(r.body.find("<form method=\"get\" action=\"/network\" id=\"devices-query\"></form>"), std::string::npos);
  EXPECT_EQ(r.body.find("id=\"devices-pager\""), std::string::npos);  // one page: no pager
}

TEST_F(DashboardPages, ALongOrHostileSearchIsCutAndEscaped) {
  std::string longSearch(10 * 1024, 'x');
  auto r = Get("/network?q=" + longSearch);
  ASSERT_EQ(r.status, 200);
  // The closing quote right after 100 characters proves the cut in the box; the next check proves
  // that no longer run appears anywhere else in the page.
  EXPECT_NE(r.body.find("value=\"" + std::string(100, 'x') + "\""), std::string::npos);
  EXPECT_EQ(r.body.find(std::string(101, 'x')), std::string::npos);
  EXPECT_TRUE(RowIDs(r.body).empty());

  // The query decodes to "><script>, which would close the value attribute and open a tag if it
  // were written back raw.
  auto hostile = Get("/network?q=%22%3E%3Cscript%3E&page=1");
  ASSERT_EQ(hostile.status, 200);
  EXPECT_EQ(hostile.body.find("\"><script>"), std::string::npos);
  EXPECT_NE(hostile.body.find("value=\"&#34;&gt;&lt;script&gt;\""), std::string::npos);
}

TEST_F(DashboardPages, NoPeerSecretInThePage) {
  // The targets cover the first page, the last page and a filtered, sorted list, so different
  // peers are rendered each time.
  for (const char* target : {"/network", "/network?page=3", "/network?sort=name&filter=disabled"}) {
    auto r = Get(target);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("PrivateKey"), std::string::npos) << target;
  }
}

}  // namespace
