// Host tools with scripted answers for the page tests: a fake keeps recording
// its call in bin/calls.log like the plain fakes, then answers as the real
// tool would for the fixture's host (output, error text, exit status).
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/console.h"
#include "tests/support/text_file.h"

namespace testhttp {

// Replaces bin/<tool> by a shell script: the call is logged (with its
// standard input when it reads one, see kRecordInput), then body runs ("$@"
// holds the arguments, $BIN the fake tools' folder).
inline void FakeTool(const Console& c, std::string_view tool, std::string_view body) {
  std::filesystem::path bin = c.Dir() / "bin";
  std::filesystem::path path = bin / std::string(tool);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\nBIN='" << bin.string() << "'\necho \"" << tool << " $*\" >> \"$BIN/calls.log\"\n"
        << kRecordInput << body << "\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// The body of a fake that answers only the calls given: answers holds the
// branches of a shell case over "$*" ("'route show') echo ...;;"). Any other
// call fails loudly, as the plain fakes fail every call.
inline std::string OnlyAnswers(std::string_view tool, std::string_view answers) {
  return "case \"$*\" in\n" + std::string(answers) + "\n*) echo \"" + std::string(tool) +
         ": the test's fake has no answer for: $*\" >&2; exit 1;;\nesac";
}

// The recorded calls, one line each, in order.
inline std::vector<std::string> Calls(const Console& c) {
  std::ifstream in(c.Dir() / "bin" / "calls.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using testing_support::ReadFile;

inline constexpr char kBoundary[] = "----tarnvelTestBoundary7";

// A browser's upload of one file in field.
inline Response Upload(const Console& c, const std::string& cookie, const std::string& target,
                       const std::string& field, const std::string& content) {
  std::string body = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                     "\"; filename=\"upload\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
                     "\r\n--" + kBoundary + "--\r\n";
  return c.Do(Call{"POST", target, cookie, body,
                   {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}, {}});
}

inline void ClearCalls(const Console& c) { std::filesystem::remove(c.Dir() / "bin" / "calls.log"); }

inline size_t CountCalls(const Console& c, std::string_view prefix) {
  size_t n = 0;
  for (const std::string& line : Calls(c)) n += line.starts_with(prefix);
  return n;
}

// The text of the first element with this id attribute, up to its closing tag.
inline std::string ElementText(const std::string& page, std::string_view id) {
  size_t at = page.find("id=\"" + std::string(id) + "\"");
  if (at == std::string::npos) return "<no element " + std::string(id) + ">";
  size_t open = page.find('>', at) + 1;
  size_t close = page.find("</", open);
  return page.substr(open, close - open);
}

// The console's host as the test network makes it (a default route through
// eth0, 10.0.0.5, MTU 1500; forwarding on), a public address of 203.0.113.7
// (and none over IPv6, where curl cannot connect),
// and a WireGuard interface made real by wireguard-go from "ip link add" to
// "ip link delete" (tests/support/scripted_ip.sh), on which the real wg
// acts: a call it refuses fails as on the board. ipFirst runs at the start of
// every ip call (a delay, say).
inline void FakeHost(const Console& c, std::string_view ipFirst = "") {
  FakeTool(c, "ip", std::string(ipFirst) + "\n. '" TARNVEL_SOURCE_DIR "/tests/support/scripted_ip.sh'");
  FakeTool(c, "wg", "exec /usr/bin/wg \"$@\"");
  FakeTool(c, "curl", OnlyAnswers("curl", "'-4 -fsS '*) printf 203.0.113.7;;\n"
                                          "'-6 -fsS '*) echo 'curl: (7) Couldn'\\''t connect to server' >&2; exit 7;;"));
}

// systemctl as on a host where the units wg-quick@<name> exist (the
// template of wireguard-tools): is-enabled and is-active print the state and
// exit 0, or print "disabled" (exit 1) and "inactive" (exit 3); disable --now
// removes the wants link, as the real one says on standard error, and stops
// an active instance, whose wg-quick down deletes the interface through the
// fake ip. The state of each instance is kept in $BIN/unit-<name>.enabled
// and .active; enabled and active set wg-quick@<iface>'s at the start.
inline void FakeSystemctl(const Console& c, const std::string& iface, bool enabled, bool active) {
  std::filesystem::path bin = c.Dir() / "bin";
  for (const auto& [suffix, on] : {std::pair{".enabled", enabled}, std::pair{".active", active}}) {
    std::filesystem::path state = bin / ("unit-wg-quick@" + iface + suffix);
    if (on) {
      std::ofstream(state) << "";
    } else {
      std::filesystem::remove(state);
    }
  }
  FakeTool(c, "systemctl", OnlyAnswers("systemctl", R"('is-enabled wg-quick@'*)
  if [ -e "$BIN/unit-$2.enabled" ]; then echo enabled; else echo disabled; exit 1; fi;;
'is-active wg-quick@'*)
  if [ -e "$BIN/unit-$2.active" ]; then echo active; else echo inactive; exit 3; fi;;
'disable --now wg-quick@'*)
  if [ -e "$BIN/unit-$3.enabled" ]; then
    rm -f "$BIN/unit-$3.enabled"
    echo "Removed "/etc/systemd/system/multi-user.target.wants/$3.service"." >&2
  fi
  if [ -e "$BIN/unit-$3.active" ]; then
    rm -f "$BIN/unit-$3.active"
    "$BIN/ip" link delete dev "${3#wg-quick@}" 2>/dev/null
  fi;;)"));
}

}  // namespace testhttp
