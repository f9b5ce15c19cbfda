// The console at 50 to 10,000 peers, through its HTTP interface only: for
// each count a configuration file of that many peers in a /16 client network,
// the real binary started on it (no tunnel, the host tools faked as in the
// HTTP tests), a login through the form, then the median of 21 views of the
// dashboard, of the new-peer page and of a peer save (the peer page's own
// form sent back with a new name), and the console's peak resident memory.
// Prints the figures as a markdown table, then the idle memory of a console
// with HTTPS off. Run by `make bench` (as root: the console runs in mount and
// network namespaces of its own), or by hand:
//   build-release/bench/scale_bench [views, default 21] [binary, default tarnvel-test]
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access/password.h"
#include "config/config.h"
#include "config/identity.h"
#include "bench/proc_status.h"
#include "tests/support/console.h"

namespace {

using testhttp::Call;
using testhttp::Console;
using testhttp::Response;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "bench-password";

// The address of the n-th host of 10.6.0.0/16 (the server is the first).
std::string HostAddress(int n) { return "10.6." + std::to_string(n / 256) + "." + std::to_string(n % 256); }

struct File {
  std::string text;
  std::string middleID;  // the identifier of the peer in the middle of the list
};

// A set-up file with peers peers, each as the peer page stores one.
File ConfigOf(int peers) {
  config::Config c;
  c.Username = kUser;
  c.Password = *gate::HashPassword(kPassword);
  c.NetworkCIDR = "10.6.0.0/16";
  c.WgInterface = "wg0";
  c.WgSelf = *config::NewWgSelf();
  c.WgSelf.Name = "WG Server";
  c.WgSelf.Address = HostAddress(1);
  c.WgSelf.ListenPort = "51820";
  c.WgSelf.FQDN = "vpn.example.org";
  for (int i = 0; i < peers; ++i) {
    config::WgPeer p = *config::NewWgPeer();
    p.Name = "Peer number " + std::to_string(i);
    p.Address = HostAddress(i + 2);
    p.AllowedIPs = p.Address + "/32";
    p.PersistentKeepalive = "25";
    c.WgPeers.push_back(p);
  }
  c.WgPeersNull = false;
  return {config::Encode(c), peers > 0 ? c.WgPeers[peers / 2].ID : ""};
}

std::string HtmlUnescape(const std::string& s) {
  const std::pair<std::string, std::string> named[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto ref = std::find_if(std::begin(named), std::end(named),
                            [&](const auto& n) { return s.compare(i, n.first.size(), n.first) == 0; });
    size_t semi = s.find(';', i);
    if (ref != std::end(named)) {
      out += ref->second, i += ref->first.size();
    } else if (s.compare(i, 2, "&#") == 0 && semi != std::string::npos && semi - i <= 7) {
      out += static_cast<char>(std::atoi(s.substr(i + 2, semi - i - 2).c_str()));
      i = semi + 1;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The value of attribute name in one tag; nullopt when the tag has none.
std::optional<std::string> Attribute(const std::string& tag, const std::string& name) {
  size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return std::nullopt;
  at += name.size() + 3;
  return HtmlUnescape(tag.substr(at, tag.find('"', at) - at));
}

std::string UrlEncode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// What a browser sends for the first post form of a page, with its field
// "name" replaced by newName and the button action=save pressed.
std::string SaveFormOf(const std::string& page, const std::string& newName) {
  size_t from = page.find("<form method=\"post\"");
  size_t to = page.find("</form>", from);
  if (from == std::string::npos || to == std::string::npos) return {};
  std::string form = "action=save";
  for (size_t at = page.find("<input", from); at < to; at = page.find("<input", at + 1)) {
    std::string tag = page.substr(at, page.find('>', at) - at);
    std::optional<std::string> name = Attribute(tag, "name");
    std::string type = Attribute(tag, "type").value_or("text");
    if (!name || ((type == "checkbox" || type == "radio") && tag.find(" checked") == std::string::npos)) continue;
    std::string value = *name == "name" ? newName : Attribute(tag, "value").value_or("");
    form += "&" + UrlEncode(*name) + "=" + UrlEncode(value);
  }
  return form;
}

struct View {
  double ms = 0;
  size_t bytes = 0;
  int status = 0;
};

View Timed(const Console& c, const Call& call) {
  auto start = Clock::now();
  Response r = c.Do(call);
  View v{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), r.body.size(), r.status};
  return v;
}

// The median view of n; a failed view (status other than want) is the answer
// at once.
View Median(int n, int want, const std::function<View(int)>& one) {
  std::vector<View> views;
  for (int i = 0; i < n; ++i) {
    View v = one(i);
    if (v.status != want) return v;
    views.push_back(v);
  }
  std::sort(views.begin(), views.end(), [](const View& a, const View& b) { return a.ms < b.ms; });
  return views[views.size() / 2];
}

std::string Size(double bytes) {
  char out[32];
  if (bytes >= 1 << 20) {
    std::snprintf(out, sizeof out, "%.1f MiB", bytes / (1 << 20));
  } else {
    std::snprintf(out, sizeof out, "%.0f KiB", bytes / 1024);
  }
  return out;
}

std::string Time(const View& v, int want) {
  if (v.status == -1) return "not stored";
  if (v.status != want) return "failed (" + std::to_string(v.status) + ")";
  char out[32];
  std::snprintf(out, sizeof out, v.ms >= 100 ? "%.0f ms" : "%.1f ms", v.ms);
  return out;
}

using bench::StatusKiB;

std::string MiB(long kib) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f MiB", kib / 1024.0);
  return out;
}

// Why a console did not come up: the last line it logged.
std::string LastLogLine(const Console& c) {
  std::string log = c.Log();
  while (!log.empty() && log.back() == '\n') log.pop_back();
  return log.substr(log.find_last_of('\n') + 1);
}

// 10000 as "10,000".
std::string Thousands(int n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The median save of peer id, each under a new name, sent as the browser
// sends the peer page's form; status -1 when the last name is not in the file.
View SaveMedian(const Console& c, const std::string& cookie, const std::string& id, int views) {
  std::vector<std::pair<std::string, std::string>> origin{{"Origin", "http://" + c.Host()}};
  View save = Median(views, 303, [&](int i) {
    std::string form = SaveFormOf(c.Get("/peer/" + id, cookie).body, "Saved peer " + std::to_string(i));
    return Timed(c, Call{"POST", "/peer/" + id, cookie, form, origin, {}});
  });
  std::string last = "\"Saved peer " + std::to_string(views - 1) + "\"";
  if (save.status == 303 && c.ConfigText().find(last) == std::string::npos) save.status = -1;
  return save;
}

std::string Row(int peers, int views, const std::string& binary) {
  File file = ConfigOf(peers);
  std::string row = "| " + Thousands(peers) + " | " + Size(file.text.size()) + " | ";
  Console c(file.text, binary);
  std::string cookie = c.Running() ? c.LoginCookie(kUser, kPassword) : "";
  if (cookie.empty()) {
    std::string why = c.Running() ? "the login failed" : LastLogLine(c);
    return row + "refused at start (" + why + ") | | | | |";
  }
  // A file written from outside a moment ago is decoded afresh on every read
  // for its first 2 s (an edit in place could keep its stamp); a board's file
  // is older than that, so the views start once this one is too.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  View dashboard = Median(views, 200, [&](int) {
    return Timed(c, Call{"GET", "/network", cookie, "", {{"Accept-Encoding", "gzip"}}, {}});
  });
  View newPeer = Median(views, 200, [&](int) { return Timed(c, Call{"GET", "/peer", cookie, "", {}, {}}); });
  View save = SaveMedian(c, cookie, file.middleID, views);
  std::string bytes = dashboard.status == 200 ? Size(dashboard.bytes) : "";
  return row + Time(dashboard, 200) + " | " + bytes + " | " + Time(newPeer, 200) + " | " + Time(save, 303) + " | " +
         MiB(StatusKiB(c.Pid(), "VmHWM")) + " |";
}

// The resident memory of a console on a set-up file without peers, HTTPS
// off, a second after its start, before any request.
std::string IdleRss(const std::string& binary) {
  Console c(ConfigOf(0).text, binary);
  if (!c.Running()) return "refused at start (" + LastLogLine(c) + ")";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return MiB(StatusKiB(c.Pid(), "VmRSS"));
}

}  // namespace

int main(int argc, char** argv) {
  int views = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::string binary = argc > 2 ? argv[2] : TARNVEL_TEST_BINARY;
  std::printf("Median of %d views; client network a /16; no tunnel, fake host tools.\n\n", views);
  std::printf("| peers | file | dashboard | dashboard bytes (gzip) | new-peer page | peer save | peak RSS |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  for (int peers : {50, 1000, 5000, 10000}) {
    std::printf("%s\n", Row(peers, views, binary).c_str());
    std::fflush(stdout);
  }
  std::printf("\nIdle RSS, HTTPS off (no peers, before any request): %s\n", IdleRss(binary).c_str());
  return 0;
}
