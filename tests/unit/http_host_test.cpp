// The Host check against DNS rebinding: how a Host value reads as a name,
// and which requests reach the handler behind KnownHostOnly; what a host
// name is, a host's name on the local link, and which addresses are loopback.
#include "lib/http/host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using lib::http::Request;
using lib::http::ResponseWriter;

TEST(HostName, Table) {
  // An accepted value loses its port, brackets and final dot and is put in lower case, so callers
  // can compare names directly. The port may be empty after its colon, but must otherwise be a
  // number of acceptable length.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"127.0.0.1:8000", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:", "127.0.0.1"},
      {"LocalHost:8000", "localhost"},
      {"Board.Local", "board.local"},
      {"vpn.example.org.", "vpn.example.org"},  // the root's dot
      {"[::1]:8000", "::1"},
      {"[FE80::1]", "fe80::1"},
      {"[::ffff:10.0.0.5]:80", "::ffff:10.0.0.5"},
      {"", std::nullopt},
      {":8000", std::nullopt},
      {"[]:8000", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[fe80::1%25eth0]", std::nullopt},  // zones: no browser sends one
      {"::1", std::nullopt},               // IPv6 only in brackets
      {"host:port", std::nullopt},
      {"host:123456", std::nullopt},
      {"user@127.0.0.1", std::nullopt},
      {"127.0.0.1 evil", std::nullopt},
      {"evil%2eexample", std::nullopt},
      {"evil/x", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lib::http::HostName(in), want) << "'" << in << "'";
}

TEST(IsHostName, Table) {
  // A label may have up to 63 characters and the whole name up to 253: three labels of 63, one of
  // 61 and three dots make 189 + 61 + 3 = 253, and one letter more is refused. A final dot is
  // refused here, though HostName accepts and drops it.
  const std::pair<std::string, bool> cases[] = {
      {"vpn.example.com", true},
      {"VPN.Example.COM", true},
      {"board", true},
      {"a-b.c0", true},
      {"1.2.3.4", true},  // labels of digits are labels; callers ask for addresses first
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), false},
      {"", false},
      {"vpn.example.com.", false},
      {".example.com", false},
      {"a..b", false},
      {"-a.example", false},
      {"a-.example", false},
      {"under_score.example", false},
      {"sp ace.example", false},
      {"vpn.example.com:51820", false},
      {"b\xC3\xBCro.example", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(lib::http::IsHostName(name), want) << '"' << name << '"';
}

TEST(LocalLinkName, TheFirstLabelDotLocal) {
  // What follows the first dot is replaced, so the domain does not matter. An empty first label
  // gives an empty result and not a bare ".local".
  const std::pair<std::string, std::string> cases[] = {
      {"board", "board.local"},
      {"board.example.org", "board.local"},
      {"board.", "board.local"},
      {"", ""},
      {".example", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(lib::http::LocalLinkName(host), want) << '"' << host << '"';
}

TEST(IsLoopbackAddress, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::", false},
      {"0.0.0.0", false},
      {"fe80::1", false},
      {"[::1]", false},  // an address, not a Host value
      {"localhost", false},
      {"", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(lib::http::IsLoopbackAddress(ip), want) << '"' << ip << '"';
}

TEST(KnownHostOnly, OnlyRequestsForAKnownNameReachTheHandler) {
  struct Case {
    std::string name;
    // Major and minor digits together: 11 is HTTP/1.1, 10 is HTTP/1.0.
    int version;
    // One Host field is added for each entry, so an empty list means no field at all, which
    // differs from one field with an empty value.
    std::vector<std::string> hosts;
    int want;
  } cases[] = {
      {"known name", 11, {"known.example:8000"}, 200},
      {"known name, other case", 11, {"KNOWN.example"}, 200},
      {"unknown name", 11, {"rebind.attacker.example:8000"}, 421},
      {"known name as a prefix", 11, {"known.example.attacker.example"}, 421},
      {"empty Host", 11, {""}, 421},
      {"no Host on HTTP/1.1", 11, {}, 421},
      {"no Host on HTTP/1.0", 10, {}, 200},
      {"two Host fields", 11, {"known.example", "known.example"}, 421},
  };
  for (const Case& c : cases) {
    // Records whether the handler was entered; the status alone would not show a handler that ran
    // before the request was refused.
    bool ran = false;
    // The predicate compares exactly and in lower case, yet "KNOWN.example" and
    // "known.example:8000" pass, so it must be given the name as HostName reads it and not the raw
    // field.
    lib::http::Handler h = lib::http::KnownHostOnly(
        [](std::string_view name) { return name == "known.example"; },
        [&](ResponseWriter& w, Request&) {
          ran = true;
          w.Write("page");
        });
    Request r;
    r.method = "POST";
    r.version = c.version;
    r.target = "/";
    // Add, not a replacing call, so that the same name given twice stays two fields; two are
    // refused even when they agree.
    for (const std::string& v : c.hosts) r.header.Add("Host", v);
    ResponseWriter w;
    h(w, r);
    EXPECT_EQ(w.status(), c.want) << c.name;
    EXPECT_EQ(ran, c.want == 200) << c.name;
    if (c.want == 421) {
      // A refused request gets a body that names the status, in place of the handler's "page".
      EXPECT_TRUE(std::string(w.body()).starts_with("421 Misdirected Request")) << c.name;
    }
  }
}

}  // namespace
