// Plain-HTTP clients sent to HTTPS: the same host name and the HTTPS port,
// the path and query kept, the method kept for a form; loopback clients,
// requests over TLS and a server with HTTPS off are served as they are; the
// Location never names a host the request's target made up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/tls.h"

namespace {

// Drives RedirectToHttps with hand-built requests and no socket, then checks ListenPort, which
// reads the port out of a listen address. A Case starts as a plain GET of "/" from a LAN client
// and overrides only what it tests; the loop copies it into a Request, runs the wrapped handler
// and compares the status, the Location and, when served, the body. The second test keeps one
// handler and changes the port between requests.
struct Case {
  const char* name;
  std::string remote = "192.168.1.20:50000";
  std::string method = "GET";
  std::vector<std::string> hosts = {"console.lan:8000"};
  std::string target = "/";
  bool tls = false;
  // 0 stands for HTTPS off, and 443 is left out of the Location because https implies it.
  uint16_t port = 8443;
  int status = 200;  // 200: served by the next handler
  std::string location = "";
};

TEST(RedirectToHttps, TableOfCases) {
  const Case cases[] = {
      {.name = "page", .target = "/peer/abc?x=1&y=%20z", .status = 302,
       .location = "https://console.lan:8443/peer/abc?x=1&y=%20z"},
      {.name = "head", .method = "HEAD", .target = "/a", .status = 302, .location = "https://console.lan:8443/a"},
      {.name = "form keeps its method", .method = "POST", .target = "/login", .status = 307,
       .location = "https://console.lan:8443/login"},
      {.name = "port 443 left out", .port = 443, .status = 302, .location = "https://console.lan/"},
      {.name = "address as host", .hosts = {"192.168.1.2:8000"}, .target = "/x", .status = 302,
       .location = "https://192.168.1.2:8443/x"},
      {.name = "IPv6 host", .hosts = {"[FE80::1]:8000"}, .status = 302, .location = "https://[fe80::1]:8443/"},
      {.name = "name without port, case and dot", .hosts = {"Console.LAN."}, .status = 302,
       .location = "https://console.lan:8443/"},
      {.name = "absolute target names another host", .target = "http://evil.example/steal?x=1", .status = 302,
       .location = "https://console.lan:8443/steal?x=1"},
      {.name = "absolute target without path", .target = "http://evil.example", .status = 302,
       .location = "https://console.lan:8443/"},
      {.name = "target starting with two slashes", .target = "//evil.example/x", .status = 302,
       .location = "https://console.lan:8443//evil.example/x"},
      {.name = "bytes no URL holds", .target = "/a\x80\"<b>", .status = 302,
       .location = "https://console.lan:8443/a%80%22%3Cb%3E"},
      {.name = "user info in Host", .hosts = {"evil.example@console.lan"}, .status = 400},
      {.name = "no Host", .hosts = {}, .status = 400},
      {.name = "two Hosts", .hosts = {"console.lan", "evil.example"}, .status = 400},
      {.name = "loopback", .remote = "127.0.0.1:4000"},
      {.name = "other loopback address", .remote = "127.0.0.2:4000"},
      {.name = "IPv6 loopback", .remote = "[::1]:4000"},
      {.name = "mapped loopback", .remote = "[::ffff:127.0.0.1]:4000"},
      {.name = "already over TLS", .tls = true},
      {.name = "HTTPS off", .port = 0},
  };
  for (const Case& k : cases) {
    lib::http::Handler h = lib::http::RedirectToHttps(
        k.port, [](lib::http::ResponseWriter& w, lib::http::Request&) { w.Write("served"); });
    lib::http::Request r;
    r.remoteAddr = k.remote;
    r.method = k.method;
    r.target = k.target;
    r.tls = k.tls;
    for (const std::string& host : k.hosts) r.header.Add("Host", host);
    lib::http::ResponseWriter w;
    h(w, r);
    EXPECT_EQ(w.status(), k.status) << k.name;
    // With the default empty location this also checks that served and 400 answers send nobody
    // elsewhere.
    EXPECT_EQ(w.sentHeader().Get("Location"), k.location) << k.name;
    if (k.status == 200) {
      EXPECT_EQ(w.body(), "served") << k.name;
    }
  }
}

// The port is asked for at each request: HTTPS turned on and off at run time.
TEST(RedirectToHttps, ThePortIsAskedForEachRequest) {
  uint16_t port = 0;
  // The callback captures port by reference, so the handler built once sees what the loop assigns
  // later.
  lib::http::Handler h = lib::http::RedirectToHttps([&port] { return port; },
                                                    [](lib::http::ResponseWriter& w, lib::http::Request&) {
                                                      w.Write("served");
                                                    });
  // Off, on, off again: the last 0 fails if the handler holds on to 9443.
  for (uint16_t now : {0, 9443, 0}) {
    port = now;
    lib::http::Request r;
    // Must not be a loopback address, or the request would be served whatever the port is.
    r.remoteAddr = "10.0.0.5:1234";
    r.method = "GET";
    r.target = "/p";
    r.header.Add("Host", "box");
    lib::http::ResponseWriter w;
    h(w, r);
    EXPECT_EQ(w.status(), now == 0 ? 200 : 302) << now;
    EXPECT_EQ(w.sentHeader().Get("Location"), now == 0 ? "" : "https://box:9443/p") << now;
  }
}

// 0 doubles as the failure value, so "host:0" reads the same as no port. 65536 is one past what
// uint16_t holds, and "84x" is refused whole, not read as 84.
TEST(ListenPort, OfListenAddresses) {
  struct {
    const char* dest;
    uint16_t port;
  } cases[] = {{":8443", 8443}, {"0.0.0.0:443", 443}, {"[::1]:8443", 8443}, {"host", 0},
               {"host:", 0},     {"host:0", 0},        {"host:65536", 0},     {"host:84x", 0}};
  for (const auto& k : cases) EXPECT_EQ(lib::http::ListenPort(k.dest), k.port) << k.dest;
}

}  // namespace
