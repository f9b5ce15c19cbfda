// The dashboard's choice of devices: the query of the page (search, filter,
// order, page number) read and bounded, the peers it keeps picked by
// position from the stored list and the one status read, one page of them,
// and the totals over every peer. Nothing here builds a peer's view, so the
// work of a page stays a pass over the records, whatever their number.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/device/status.h"
#include "lib/http/message.h"
#include "lib/time/time.h"

namespace handlers {

inline constexpr size_t kDevicesPerPage = 50;
// The longest search kept, in bytes: longer text is cut at a character's start.
inline constexpr size_t kMaxDeviceSearch = 100;
// A peer whose expiry date comes within this many days is expiring soon.
inline constexpr int64_t kExpiringWithinDays = 7;

enum class DeviceFilter { All, Online, Offline, Disabled, Expiring };
enum class DeviceSort { Stored, Name, Handshake, Traffic };

struct DeviceQuery {
  std::string search{};  // trimmed, at most kMaxDeviceSearch bytes; empty keeps every peer
  DeviceFilter filter = DeviceFilter::All;
  DeviceSort sort = DeviceSort::Stored;
  int64_t page = 1;  // as asked, at least 1; SelectDevices clamps it to the last page
};

// The query of a dashboard request: "q", "filter" (online, offline,
// disabled: disabled, expired or over quota; expiring), "sort" (name, handshake, traffic) and "page" (from
// 1). An unknown filter or order is the default (every peer, stored order);
// a page that is not a number is the first, one below 1 the first, one past
// the end the last.
DeviceQuery ParseDeviceQuery(const lib::http::Request& r);

// The query's words as they go in a form or a link.
std::string FilterName(DeviceFilter f);
std::string SortName(DeviceSort s);
// The dashboard's address for the query at page: "/network?q=...&page=2",
// with only the values that differ from the defaults.
std::string DeviceQueryURL(const DeviceQuery& q, int64_t page);

// What one view of the dashboard shows of the peers.
struct DevicePage {
  std::vector<const config::WgPeer*> peers;  // the page's, in the chosen order
  size_t matching = 0;                       // peers the search and filter keep
  int64_t page = 1, pages = 1;               // the page shown and how many there are
  size_t total = 0, online = 0;              // over every peer
};

// The page of peers that q asks for. live is the status read once for the
// view (a peer not in it is offline, with no traffic or handshake); now
// dates the expiry checks. Name order folds ASCII case; the handshake order
// puts the latest first and peers without one last; the traffic order puts
// the most bytes (received and sent, as the device counts them) first.
// Ties keep the stored order. overQuota: the IDs of the peers over their
// quota, which the "disabled" filter keeps with the disabled and expired.
DevicePage SelectDevices(const std::vector<config::WgPeer>& peers,
                         const std::map<std::string, device::CPeer>& live, const DeviceQuery& q,
                         const lib::Time& now, const std::set<std::string>& overQuota = {});

}  // namespace handlers
