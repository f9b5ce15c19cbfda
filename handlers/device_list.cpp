#include "handlers/device_list.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "internal/tunnel/expiry.h"
#include "lib/text/text.h"

namespace handlers {

namespace {

// text cut to at most max bytes, never inside a UTF-8 sequence.
std::string Bounded(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// A page number from the query: digits only, at least 1, a number too long
// to read taken as the largest (the last page).
int64_t PageNumber(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return 1;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  return n < 1 ? 1 : n;
}

DeviceFilter FilterOf(std::string_view name) {
  if (name == "online") return DeviceFilter::Online;
  if (name == "offline") return DeviceFilter::Offline;
  if (name == "disabled") return DeviceFilter::Disabled;
  if (name == "expiring") return DeviceFilter::Expiring;
  return DeviceFilter::All;
}

DeviceSort SortOf(std::string_view name) {
  if (name == "name") return DeviceSort::Name;
  if (name == "handshake") return DeviceSort::Handshake;
  if (name == "traffic") return DeviceSort::Traffic;
  return DeviceSort::Stored;
}

char FoldASCII(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Whether hay holds needle (already folded), ASCII case folded.
bool ContainsFolded(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char h, char n) { return FoldASCII(h) == n; });
  return it != hay.end();
}

// a against b, ASCII case folded: below, equal or above zero.
int CompareFolded(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = FoldASCII(a[i]), y = FoldASCII(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The facts of one peer that the filters and orders look at.
struct Facts {
  const config::WgPeer* peer;
  const device::CPeer* status;  // nullptr: not on any device
  bool Online() const { return status && status->Online; }
};

bool Keeps(const Facts& f, const DeviceQuery& q, std::string_view needle, const lib::Time& now,
           const lib::Time& soon, const std::set<std::string>& overQuota) {
  const config::WgPeer& p = *f.peer;
  if (!needle.empty() && !ContainsFolded(p.Name, needle) && !ContainsFolded(p.Address, needle) &&
      !ContainsFolded(p.PublicKey, needle)) {
    return false;
  }
  switch (q.filter) {
    case DeviceFilter::All: return true;
    case DeviceFilter::Online: return f.Online();
    case DeviceFilter::Offline: return !f.Online();
    case DeviceFilter::Disabled: return !p.Enabled || tunnel::IsExpired(p, now) || overQuota.contains(p.ID);
    case DeviceFilter::Expiring: return !tunnel::IsExpired(p, now) && tunnel::IsExpired(p, soon);
  }
  return true;
}

int64_t Traffic(const Facts& f) {
  if (!f.status) return 0;
  int64_t rx = f.status->ReceiveBytes, tx = f.status->TransmitBytes;
  return rx > std::numeric_limits<int64_t>::max() - tx ? std::numeric_limits<int64_t>::max() : rx + tx;
}

// The handshake as a number that orders the latest first: none is the least.
std::pair<int64_t, int32_t> Handshake(const Facts& f) {
  if (!f.status || f.status->LastHandshakeTime.IsZero()) return {std::numeric_limits<int64_t>::min(), 0};
  return {f.status->LastHandshakeTime.UnixSeconds(), f.status->LastHandshakeTime.Nanoseconds()};
}

// Whether a comes before b in the order: by the order's key, then as stored
// (the facts are built in stored order, so their peers' addresses rise).
bool Before(const Facts& a, const Facts& b, DeviceSort sort) {
  switch (sort) {
    case DeviceSort::Stored: break;
    case DeviceSort::Name:
      if (int c = CompareFolded(a.peer->Name, b.peer->Name)) return c < 0;
      break;
    case DeviceSort::Handshake:
      if (Handshake(a) != Handshake(b)) return Handshake(a) > Handshake(b);
      break;
    case DeviceSort::Traffic:
      if (Traffic(a) != Traffic(b)) return Traffic(a) > Traffic(b);
      break;
  }
  return a.peer < b.peer;
}

// Puts in [first, last) of kept the peers that belong there in the order,
// sorted; the rest are left in no particular order. Selection, not a whole
// sort: a page of 10,000 peers costs a pass or two and the page's own sort.
void OrderPage(std::vector<Facts>& kept, size_t first, size_t last, DeviceSort sort) {
  if (sort == DeviceSort::Stored || first >= last) return;
  auto before = [sort](const Facts& a, const Facts& b) { return Before(a, b, sort); };
  auto from = kept.begin() + static_cast<ptrdiff_t>(first), to = kept.begin() + static_cast<ptrdiff_t>(last);
  std::nth_element(kept.begin(), from, kept.end(), before);
  if (to != kept.end()) std::nth_element(from, to, kept.end(), before);
  std::sort(from, to, before);
}

}  // namespace

DeviceQuery ParseDeviceQuery(const lib::http::Request& r) {
  DeviceQuery q;
  q.search = Bounded(lib::text::TrimSpace(r.FormValue("q")), kMaxDeviceSearch);
  q.filter = FilterOf(r.FormValue("filter"));
  q.sort = SortOf(r.FormValue("sort"));
  q.page = PageNumber(r.FormValue("page"));
  return q;
}

std::string FilterName(DeviceFilter f) {
  switch (f) {
    case DeviceFilter::All: return "";
    case DeviceFilter::Online: return "online";
    case DeviceFilter::Offline: return "offline";
    case DeviceFilter::Disabled: return "disabled";
    case DeviceFilter::Expiring: return "expiring";
  }
  return "";
}

std::string SortName(DeviceSort s) {
  switch (s) {
    case DeviceSort::Stored: return "";
    case DeviceSort::Name: return "name";
    case DeviceSort::Handshake: return "handshake";
    case DeviceSort::Traffic: return "traffic";
  }
  return "";
}

std::string DeviceQueryURL(const DeviceQuery& q, int64_t page) {
  std::string query;
  auto add = [&](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    query += query.empty() ? '?' : '&';
    query += name;
    query += '=';
    lib::text::AppendQueryEscaped(query, value);
  };
  add("q", q.search);
  add("filter", FilterName(q.filter));
  add("sort", SortName(q.sort));
  add("page", page > 1 ? std::to_string(page) : "");
  return "/network" + query;
}

DevicePage SelectDevices(const std::vector<config::WgPeer>& peers,
                         const std::map<std::string, device::CPeer>& live, const DeviceQuery& q,
                         const lib::Time& now, const std::set<std::string>& overQuota) {
  DevicePage out;
  out.total = peers.size();
  std::string needle = lib::text::LowerASCII(q.search);
  lib::Time soon = lib::Time::FromUnixLocal(now.UnixSeconds() + kExpiringWithinDays * 86400);
  std::vector<Facts> kept;
  for (const config::WgPeer& p : peers) {
    auto it = live.find(p.PublicKey);
    Facts f{&p, it == live.end() ? nullptr : &it->second};
    out.online += f.Online();
    if (Keeps(f, q, needle, now, soon, overQuota)) kept.push_back(f);
  }
  out.matching = kept.size();
  out.pages = std::max<int64_t>(1, static_cast<int64_t>((kept.size() + kDevicesPerPage - 1) / kDevicesPerPage));
  out.page = std::clamp<int64_t>(q.page, 1, out.pages);
  size_t first = static_cast<size_t>(out.page - 1) * kDevicesPerPage;
  size_t last = std::min(kept.size(), first + kDevicesPerPage);
  OrderPage(kept, first, last, q.sort);
  for (size_t i = first; i < last; ++i) out.peers.push_back(kept[i].peer);
  return out;
}

}  // namespace handlers
