// The dashboard's choice of devices over 120 peers of known names, states,
// expiry dates and live status: the query read and bounded, each filter and
// order, the search, the paging and the totals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "handlers/device_list.h"
#include "handlers/display/template_formats.h"
#include "lib/text/text.h"

namespace {

using handlers::DeviceFilter;
using handlers::DeviceQuery;
using handlers::DeviceSort;

// Every property of a fixture peer is arithmetic on its index i, so a test can work out by hand
// which ids a filter, search or order must give. The fixture holds the stored peers and a map of
// live status keyed by public key; Select hands both to SelectDevices with the fixture's one saved
// time, so dates and handshake ages are judged against the moment they were made from. The query
// tests cover the step before (raw query to DeviceQuery) and the step after (DeviceQuery back to a
// link).
constexpr int kPeers = 120;

// Zero padding gives ids one width, so text order equals index order ("id007" before "id010") and
// the digits after "id" read back as the index.
std::string Padded(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return buf;
}

struct Fixture {
  lib::Time now = lib::Time::Now();
  std::vector<config::WgPeer> peers;
  std::map<std::string, device::CPeer> live;

  Fixture() {
    // Dates are made relative to now, so the tests hold on whatever day they run; days is negative
    // for the past.
    auto day = [&](int days) {
      return display::FormatDate(lib::Time::FromUnixLocal(now.UnixSeconds() + days * 86400));
    };
    // 37 and 120 share no factor, so i * 37 % 120 takes each value from 0 to 119 once and names
    // are unique. It also keeps the parity of i: even numbers get "PEER-", odd ones "peer-". An
    // order that did not fold case would therefore put PEER-002 ahead of peer-001.
    for (int i = 0; i < kPeers; ++i) {
      config::WgPeer p;
      p.ID = "id" + Padded(i);
      // Name order is not stored order; case alternates.
      p.Name = std::string(i % 2 ? "peer-" : "PEER-") + Padded(i * 37 % kPeers);
      p.Address = "10.6.0." + std::to_string(i + 2);
      // 3 + 3 + 37 + 1 = 44 characters, the length of a base64 WireGuard key. The index inside
      // keeps keys distinct, which the live map needs as it is keyed by them.
      p.PublicKey = "Key" + Padded(i) + std::string(37, 'A') + "=";
      // Carries the index too, so a search that did look at private keys would find exactly one
      // peer and fail the test.
      p.PrivateKey = "Private" + Padded(i);
      p.Enabled = i % 10 != 9;                // 12 disabled
      // Multiples of 15 end in 0 or 5 and the disabled indexes end in 9, so no peer is both
      // expired and disabled: 12 + 8 = 20 peers for the disabled filter.
      if (i % 15 == 0) p.Expires = day(-400);  // 8 expired
      if (i % 15 == 1) p.Expires = day(3);     // 8 expiring soon
      if (i % 15 == 2) p.Expires = day(30);    // 8 expiring later
      peers.push_back(p);
      if (i % 3 != 0) continue;  // 40 on the device
      device::CPeer s;
      s.PublicKey = p.PublicKey;
      // The handshake is i minutes old, so a lower index is more recent: id000 now, id003 three
      // minutes ago.
      s.LastHandshakeTime = lib::Time::FromUnixLocal(now.UnixSeconds() - i * 60);
      // Set apart from the handshake's age: id114 is online with a handshake 114 minutes old, so
      // the counts hold only if the flag itself is read.
      s.Online = i % 6 == 0;  // 20 online
      // Traffic grows with the index: 117 * 117 + 5 = 13694 bytes for id117. The 5 sent bytes keep
      // id000 above the peers with no traffic.
      s.ReceiveBytes = int64_t{i} * i;
      s.TransmitBytes = 5;
      live[p.PublicKey] = s;
    }
  }

  handlers::DevicePage Select(const DeviceQuery& q) const { return handlers::SelectDevices(peers, live, q, now); }
};

// Copies the ids, so the result stays valid when the page was a temporary, as in the loops over
// IDs(f.Select(...)).
std::vector<std::string> IDs(const handlers::DevicePage& page) {
  std::vector<std::string> out;
  for (const config::WgPeer* p : page.peers) out.push_back(p->ID);
  return out;
}

// The query stays percent-encoded, so decoding is part of what ParseDeviceQuery is tested for.
lib::http::Request Asking(std::string query) {
  lib::http::Request r;
  r.method = "GET";
  r.rawQuery = std::move(query);
  return r;
}

TEST(DeviceQuery, UnknownValuesFallBackAndPagesAreBounded) {
  struct Case {
    std::string query;
    DeviceFilter filter;
    DeviceSort sort;
    int64_t page;
  };
  // Names match in exact case, and a page that is not plain digits or is below 1 becomes 1. Too
  // many digits give INT64_MAX instead of an error. 99999 passes unchanged because the number of
  // pages is not known here; SelectDevices clamps it.
  const Case cases[] = {
      {"", DeviceFilter::All, DeviceSort::Stored, 1},
      {"filter=online&sort=name&page=2", DeviceFilter::Online, DeviceSort::Name, 2},
      {"filter=offline&sort=handshake", DeviceFilter::Offline, DeviceSort::Handshake, 1},
      {"filter=disabled&sort=traffic", DeviceFilter::Disabled, DeviceSort::Traffic, 1},
      {"filter=expiring", DeviceFilter::Expiring, DeviceSort::Stored, 1},
      {"filter=ONLINE&sort=junk&page=-1", DeviceFilter::All, DeviceSort::Stored, 1},
      {"page=0", DeviceFilter::All, DeviceSort::Stored, 1},
      {"page=2x", DeviceFilter::All, DeviceSort::Stored, 1},
      {"page=+3", DeviceFilter::All, DeviceSort::Stored, 1},
      {"page=99999", DeviceFilter::All, DeviceSort::Stored, 99999},
      {"page=99999999999999999999999", DeviceFilter::All, DeviceSort::Stored, INT64_MAX},
  };
  for (const Case& c : cases) {
    DeviceQuery q = handlers::ParseDeviceQuery(Asking(c.query));
    EXPECT_EQ(q.filter, c.filter) << c.query;
    EXPECT_EQ(q.sort, c.sort) << c.query;
    EXPECT_EQ(q.page, c.page) << c.query;
  }
  // The search: trimmed, cut to its bound at a character's start.
  EXPECT_EQ(handlers::ParseDeviceQuery(Asking("q=+Bob%27s+")).search, "Bob's");
  std::string longSearch = "q=" + std::string(10 * 1024, 'x');
  EXPECT_EQ(handlers::ParseDeviceQuery(Asking(longSearch)).search, std::string(handlers::kMaxDeviceSearch, 'x'));
  std::string accents = "q=x";
  // The single x in front puts the end of each é at an odd length, so the even bound falls between
  // its two bytes. The whole character must go, leaving one byte less than the bound and ending in
  // é's second byte, A9.
  for (int i = 0; i < 60; ++i) accents += "%C3%A9";  // é, two bytes each
  std::string cut = handlers::ParseDeviceQuery(Asking(accents)).search;
  EXPECT_EQ(cut.size(), handlers::kMaxDeviceSearch - 1);
  EXPECT_EQ(cut.back(), '\xA9');
}

TEST(DeviceQuery, LinksKeepTheQueryAndLeaveOutDefaults) {
  EXPECT_EQ(handlers::DeviceQueryURL({}, 1), "/network");
  EXPECT_EQ(handlers::DeviceQueryURL({}, 2), "/network?page=2");
  // The page argument wins over the query's own: page 4 is stored, page 3 is asked for and
  // written.
  DeviceQuery q{.search = "a b&c", .filter = DeviceFilter::Expiring, .sort = DeviceSort::Traffic, .page = 4};
  EXPECT_EQ(handlers::DeviceQueryURL(q, 3), "/network?q=a+b%26c&filter=expiring&sort=traffic&page=3");
}

TEST(SelectDevices, PagesOfFiftyInStoredOrderClamped) {
  Fixture f;
  struct Case {
    int64_t asked, shown;
    std::string first;
    size_t count;
  };
  // 120 peers make pages of 50, 50 and 20. With INT64_MAX, (page - 1) * 50 would overflow, so the
  // clamp has to come before any such offset.
  const Case cases[] = {{1, 1, "id000", 50}, {2, 2, "id050", 50}, {3, 3, "id100", 20}, {99999, 3, "id100", 20},
                        {INT64_MAX, 3, "id100", 20}};
  for (const Case& c : cases) {
    auto page = f.Select({.page = c.asked});
    EXPECT_EQ(page.page, c.shown) << c.asked;
    EXPECT_EQ(page.pages, 3) << c.asked;
    // Fatal, because the next check reads peers[0].
    ASSERT_EQ(page.peers.size(), c.count) << c.asked;
    EXPECT_EQ(page.peers[0]->ID, c.first) << c.asked;
    EXPECT_EQ(page.matching, 120u);
    EXPECT_EQ(page.total, 120u);
    EXPECT_EQ(page.online, 20u);
  }
  // Nothing kept: one empty page.
  auto none = f.Select({.search = "no such peer", .page = 7});
  EXPECT_EQ(none.page, 1);
  EXPECT_EQ(none.pages, 1);
  EXPECT_TRUE(none.peers.empty());
  EXPECT_EQ(none.online, 20u);  // the totals are over every peer
}

TEST(SelectDevices, SearchesNameAddressAndKeyFoldingCase) {
  Fixture f;
  struct Case {
    std::string search;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"peer-037", {"id001"}},                      // stored as "peer-037"
      {"Peer-074", {"id002"}},                      // stored as "PEER-074"
      {"10.6.0.12", {"id010", "id118", "id119"}},  // 10.6.0.12, .120, .121
      {"KEY007", {"id007"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDs(f.Select({.search = c.search})), c.ids) << c.search;
  }
  // Lower case here against the capitals in the keys: both sides are folded.
  EXPECT_EQ(f.Select({.search = "aaaa="}).matching, 120u);  // every key ends so
  // The private key is not searched.
  EXPECT_EQ(f.Select({.search = "Private007"}).matching, 0u);
}

TEST(SelectDevices, EachFilterKeepsItsPeers) {
  Fixture f;
  struct Case {
    DeviceFilter filter;
    size_t count;
    bool (*keeps)(int i);
  };
  // Offline counts the 80 peers with no live entry as well as the 20 live ones that are not
  // online. Expiring takes dates 3 days ahead but neither those 30 days ahead nor those already
  // past.
  const Case cases[] = {
      {DeviceFilter::All, 120, [](int) { return true; }},
      {DeviceFilter::Online, 20, [](int i) { return i % 6 == 0; }},
      {DeviceFilter::Offline, 100, [](int i) { return i % 6 != 0; }},
      {DeviceFilter::Disabled, 20, [](int i) { return i % 10 == 9 || i % 15 == 0; }},
      {DeviceFilter::Expiring, 8, [](int i) { return i % 15 == 1; }},
  };
  for (const Case& c : cases) {
    auto page = f.Select({.filter = c.filter, .page = 1});
    EXPECT_EQ(page.matching, c.count) << handlers::FilterName(c.filter);
    // Looks for each peer on all the pages, so a peer wrongly kept fails as surely as one wrongly
    // left out, even where the count agrees.
    for (int i = 0; i < kPeers; ++i) {
      bool shown = false;
      for (int p = 1; p <= page.pages; ++p) {
        for (const std::string& id : IDs(f.Select({.filter = c.filter, .page = p}))) shown |= id == "id" + Padded(i);
      }
      EXPECT_EQ(shown, c.keeps(i)) << handlers::FilterName(c.filter) << " " << i;
    }
  }
  // Filter and search together.
  EXPECT_EQ(IDs(f.Select({.search = "10.6.0.2", .filter = DeviceFilter::Online})),
            (std::vector<std::string>{"id000", "id018", "id024"}));  // 10.6.0.2, .20 and .26
}

// Peers over their quota are off the device as the disabled ones are: the
// "disabled" filter keeps them too.
TEST(SelectDevices, TheDisabledFilterKeepsPeersOverTheirQuota) {
  Fixture f;
  const std::set<std::string> over{"id001", "id009", "id050"};  // id009 is disabled as well
  auto page = handlers::SelectDevices(f.peers, f.live, {.filter = DeviceFilter::Disabled}, f.now, over);
  // 20 disabled or expired peers plus id001 and id050; id009 was already among them and is not
  // counted twice.
  EXPECT_EQ(page.matching, 22u);
  std::vector<std::string> ids = IDs(page);
  for (const char* id : {"id001", "id009", "id050"}) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  EXPECT_EQ(handlers::SelectDevices(f.peers, f.live, {.filter = DeviceFilter::All}, f.now, over).matching, 120u);
}

TEST(SelectDevices, OrdersByNameHandshakeAndTraffic) {
  Fixture f;
  // Name, case folded: PEER-000 (id000), peer-001 (id013: 13*37 % 120 = 1), PEER-002 (id026).
  auto byName = IDs(f.Select({.sort = DeviceSort::Name}));
  EXPECT_EQ(std::vector<std::string>(byName.begin(), byName.begin() + 3),
            (std::vector<std::string>{"id000", "id013", "id026"}));
  // Handshake: the latest first, those with none last in stored order.
  auto all = [&](DeviceSort s) {
    std::vector<std::string> out;
    for (int p = 1; p <= 3; ++p) {
      for (auto& id : IDs(f.Select({.sort = s, .page = p}))) out.push_back(id);
    }
    return out;
  };
  auto byHandshake = all(DeviceSort::Handshake);
  EXPECT_EQ(std::vector<std::string>(byHandshake.begin(), byHandshake.begin() + 3),
            (std::vector<std::string>{"id000", "id003", "id006"}));
  // Positions 0 to 39 hold the 40 peers on the device, so position 40 is the first index not
  // divisible by 3.
  EXPECT_EQ(byHandshake[40], "id001");
  EXPECT_EQ(byHandshake.back(), "id119");
  // Traffic: the most bytes first, then the peers with none in stored order.
  auto byTraffic = all(DeviceSort::Traffic);
  EXPECT_EQ(std::vector<std::string>(byTraffic.begin(), byTraffic.begin() + 3),
            (std::vector<std::string>{"id117", "id114", "id111"}));
  EXPECT_EQ(byTraffic[39], "id000");
  EXPECT_EQ(byTraffic[40], "id001");
  // Each page is its slice of the whole order: every peer once, names rising.
  auto names = all(DeviceSort::Name);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()) - sorted.begin(), kPeers);
  // Peers are stored in index order, so the number in an id is also its place in f.peers.
  auto nameOf = [&](const std::string& id) { return lib::text::LowerASCII(f.peers[std::stoi(id.substr(2))].Name); };
  for (size_t i = 1; i < names.size(); ++i) EXPECT_LT(nameOf(names[i - 1]), nameOf(names[i])) << i;
}

}  // namespace
