// Runs the real tarnvel-test binary in a temporary working folder on a free
// loopback port, with ip, wg, curl, systemctl and the other host tools
// replaced on PATH by scripts that only record their arguments, and talks
// HTTP to it. Its /etc is a private overlay
// whose changes land in the test folder, its /run a private one, its working
// folder a mount of its own (which a test can make read-only); it and the
// test share a network namespace of the test process's own
// (tests/support/test_network.sh: eth0 10.0.0.5/24, the default route via
// 10.0.0.1, forwarding on), from which the console reads its host facts.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/support/record_input.h"

namespace testhttp {

// The part of every fake tool that records, after the call's own line in
// $BIN/calls.log, each line of a file it reads from standard input
// ("wg addconf wg0 /dev/stdin", "ip -4 -force -batch -"), indented by two
// spaces, and passes that input on to the rest of the fake (record_input.h).
inline const std::string kRecordInput =
    testing_support::RecordInputTo("\"$BIN/calls.log\"", "$BIN/.input.$$");

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  std::string Header(const std::string& name) const;  // the first, "" when absent
  std::vector<std::string> Headers(const std::string& name) const;
  // The user-session cookie's value from Set-Cookie; "" when none is set.
  std::string SessionCookie() const;
  std::string SetCookieLine() const;
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::string cookie;  // user-session value to send
  std::string form;    // URL-encoded body, sent as a form when not empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string source;  // loopback address to connect from (127.0.0.x); empty: 127.0.0.1
};

class Console {
 public:
  // Writes configJSON as ./tarnvel.json, with HttpListen set to a free
  // loopback port and AutoStart false, and starts the binary.
  explicit Console(std::string configJSON, std::string binary = TARNVEL_TEST_BINARY);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool Running() const { return pid_ > 0; }
  // Stops the binary with SIGTERM and starts it again on the same folder.
  void Restart();
  // Sends SIGTERM and waits up to limit for the binary to end; false when it
  // had to be killed.
  bool Terminate(std::chrono::milliseconds limit);
  pid_t Pid() const { return pid_; }
  unsigned short Port() const { return port_; }
  Response Do(const Call& call) const;
  Response Get(const std::string& target, const std::string& cookie = "") const;
  // Sends bytes as they are and returns all that comes back until the server closes.
  std::string Raw(const std::string& bytes) const;
  Response Post(const std::string& target, const std::string& form, const std::string& cookie = "") const;

  std::filesystem::path Dir() const { return dir_; }
  // Makes the working folder read-only (or writable again) for the running
  // binary only: its folder is a mount of its own in the binary's private
  // mount namespace. True on success.
  bool SetFolderReadOnly(bool readOnly) const;
  // "127.0.0.1:port": the Host the requests name, and the origin's host.
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ConfigText() const;
  config::Config ConfigRecord() const;
  // A file put under the binary's /etc ("wireguard/wg0.conf") as the host's
  // administrator would have left it; true on success.
  bool PutEtcFile(const std::string& rel, const std::string& text, unsigned mode = 0600) const;
  // A shell script run in the binary's mount namespace (its /etc and /run),
  // the test's network namespace; true when it succeeded.
  bool InConsoleMounts(const std::string& script) const;
  // A file the binary wrote under /etc ("wireguard/wg0.conf"), as seen from outside.
  std::filesystem::path EtcFile(const std::string& rel) const;
  std::string Log() const;  // what the binary wrote on standard output and error
  std::string Key() const;  // the session signing key it made

  // A logged-in session cookie, through the real login form.
  std::string LoginCookie(const std::string& user, const std::string& password) const;

 private:
  void Start();
  void Stop();

  std::filesystem::path dir_;
  std::string binary_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

// The real ip run in the consoles' network namespace (made with the first
// console); true on success.
bool TestNetworkIp(const std::vector<std::string>& args);

// A set-up configuration: account user/password, network 10.6.0.0/24, a
// server at 10.6.0.1 listening on 51820 with a fresh key pair.
std::string SetUpConfig(const std::string& user, const std::string& password);

}  // namespace testhttp
