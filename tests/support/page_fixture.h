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
// eth0, 10.0.0.5, MTU 1500; forwarding on), a public address of 203.0.113.7,
// and a WireGuard interface made real by wireguard-go from "ip link add" to
// "ip link delete" (tests/support/scripted_ip.sh), on which the real wg
// acts: a call it refuses fails as on the board. ipFirst runs at the start of
// every ip call (a delay, say).
inline void FakeHost(const Console& c, std::string_view ipFirst = "") {
  FakeTool(c, "ip", std::string(ipFirst) + "\n. '" TARNVEL_SOURCE_DIR "/tests/support/scripted_ip.sh'");
  FakeTool(c, "wg", "exec /usr/bin/wg \"$@\"");
  FakeTool(c, "curl", OnlyAnswers("curl", "'-fsS '*) printf 203.0.113.7;;"));
}

}  // namespace testhttp
