#include "tests/support/console.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "access/password.h"
#include "config/identity.h"
#include "lib/process/process.h"
#include "tests/support/free_port.h"
#include "tests/support/text_file.h"

extern char** environ;

namespace testhttp {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using testing_support::FreePort;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Host tools that must never touch the host: each records its arguments
// (and the standard input it reads as a file) and, written for no call,
// fails every call, as a tool would that cannot do what it is asked. A test
// gives a tool the answers it expects (page_fixture.h).
void WriteFakeTools(const fs::path& bin) {
  fs::create_directories(bin);
  for (const char* tool : {"ip", "wg", "curl", "journalctl", "resolvectl", "resolvconf", "systemctl", "timedatectl"}) {
    WriteFile(bin / tool, std::string("#!/bin/sh\nBIN='") + bin.string() + "'\necho \"" + tool +
                              " $*\" >> \"$BIN/calls.log\"\n" + kRecordInput + "echo \"" + tool +
                              ": the test's fake has no answer for: $*\" >&2\nexit 1\n",
              0755);
  }
}

// Once per process: this thread (and the consoles and clients started from
// it) moved into a network namespace of its own, set up as the console tests'
// host. Empty, or why it failed.
const std::string& EnterTestNetwork() {
  static const std::string failure = [] {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare network: ") + std::strerror(errno);
    auto r = lib::process::Run({"/bin/sh", std::string(TARNVEL_SOURCE_DIR) + "/tests/support/test_network.sh"},
                               lib::process::Output::Combined, {.timeout = std::chrono::seconds(20)});
    return r.ok() ? std::string() : "test network: " + r.error + ": " + r.output;
  }();
  return failure;
}

// Removes the WireGuard links the scripted ip made (bin/<name>.daemon), so
// that their wireguard-go ends.
void RemoveScriptedLinks(const fs::path& bin) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(bin, ec)) {
    if (entry.path().extension() != ".daemon") continue;
    TestNetworkIp({"link", "delete", "dev", entry.path().stem().string()});
  }
}

bool CanConnect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string Response::Header(const std::string& name) const {
  auto all = Headers(name);
  return all.empty() ? std::string() : all.front();
}

std::vector<std::string> Response::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

std::string Response::SetCookieLine() const {
  for (const auto& line : Headers("Set-Cookie")) {
    if (line.starts_with("user-session=")) return line;
  }
  return {};
}

std::string Response::SessionCookie() const {
  std::string line = SetCookieLine();
  if (line.empty()) return {};
  line = line.substr(13);
  return line.substr(0, line.find(';'));
}

Console::Console(std::string configJSON, std::string bin) : binary_(std::move(bin)) {
  static int serial = 0;
  dir_ = fs::temp_directory_path() /
         ("tarnvel-http-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  if (const std::string& failure = EnterTestNetwork(); !failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return;
  }
  WriteFakeTools(dir_ / "bin");
  port_ = FreePort();
  boost::json::object cfg = boost::json::parse(configJSON).as_object();
  cfg["HttpListen"] = "127.0.0.1:" + std::to_string(port_);
  if (!cfg.contains("AutoStart")) cfg["AutoStart"] = false;
  WriteFile(dir_ / "tarnvel.json", boost::json::serialize(cfg), 0600);
  Start();
}

void Console::Start() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  std::string log = (dir_ / "out.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string path = "PATH=" + (dir_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<char*> env{path.data(), nullptr};
  // A sanitizer build's run (tests/support/tsan_run.sh) hands its options on,
  // so that the console's own reports are kept beside the tests'.
  std::string tsan;
  if (const char* options = std::getenv("TSAN_OPTIONS")) {
    tsan = std::string("TSAN_OPTIONS=") + options;
    env.insert(env.begin() + 1, tsan.data());
  }
  // The binary runs in a mount namespace of its own whose /etc is an overlay
  // with its changes in the test folder (etc-upper): what it writes under /etc
  // (the reference file and key files in /etc/wireguard) never reaches the host.
  // Its /run is private too, for the control sockets of the devices it makes,
  // and its working folder is bound onto itself, so that a test can take the
  // write access from the binary alone (SetFolderReadOnly).
  std::string upper = (dir_ / "etc-upper").string(), work = (dir_ / "etc-work").string();
  fs::create_directories(upper);
  fs::create_directories(work);
  std::string folder = "'" + dir_.string() + "'";
  std::string script = "mount --bind " + folder + " " + folder + " && cd " + folder +
                       " && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + upper + ",workdir=" +
                       work + " /etc && mkdir -p -m 0700 /etc/wireguard && mount -t tmpfs tmpfs /run && exec \"$0\"";
  std::string unshare = "/usr/bin/unshare", mountOpt = "--mount", propagation = "--propagation",
              priv = "private", sh = "/bin/sh", dashC = "-c", bin = binary_;
  char* argv[] = {unshare.data(), mountOpt.data(), propagation.data(), priv.data(), sh.data(),
                  dashC.data(), script.data(), bin.data(), nullptr};
  if (posix_spawn(&pid_, unshare.c_str(), &fa, nullptr, argv, env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; pid_ > 0 && i < 500 && !CanConnect(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  }
}

Console::~Console() {
  Stop();
  RemoveScriptedLinks(dir_ / "bin");
  fs::remove_all(dir_);
}

bool Console::SetFolderReadOnly(bool readOnly) const {
  if (pid_ <= 0) return false;
  // Inside the binary's mount namespace only: the bind mount of the folder
  // made at its start, never a mount the test or the host sees.
  std::vector<std::string> argv{"/usr/bin/nsenter", "--target", std::to_string(pid_), "--mount", "--",
                                "/usr/bin/mount", "-o", readOnly ? "remount,bind,ro" : "remount,bind,rw",
                                dir_.string()};
  return lib::process::Run(argv, lib::process::Output::Discard, {.timeout = std::chrono::seconds(10)}).ok();
}

bool Console::InConsoleMounts(const std::string& script) const {
  if (pid_ <= 0) return false;
  std::vector<std::string> argv{"/usr/bin/nsenter", "--target", std::to_string(pid_), "--mount", "--",
                                "/bin/sh", "-c", script};
  return lib::process::Run(argv, lib::process::Output::Discard, {.timeout = std::chrono::seconds(20)}).ok();
}

bool Console::PutEtcFile(const std::string& rel, const std::string& text, unsigned mode) const {
  fs::path staged = dir_ / "staged-etc-file";
  WriteFile(staged, text, mode);
  std::string target = "/etc/" + rel;
  return InConsoleMounts("cp -p '" + staged.string() + "' '" + target + "'");
}

bool TestNetworkIp(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return lib::process::Run(argv, lib::process::Output::Discard, {.timeout = std::chrono::seconds(10)}).ok();
}

void Console::Restart() {
  Stop();
  Start();
}

void Console::Stop() { Terminate(std::chrono::seconds(5)); }

bool Console::Terminate(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  auto until = std::chrono::steady_clock::now() + limit;
  while (!(ended = waitpid(pid_, &status, WNOHANG) == pid_) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return ended;
}

Response Console::Do(const Call& call) const {
  asio::io_context io;
  tcp::socket sock(io);
  if (!call.source.empty()) {
    sock.open(tcp::v4());
    sock.bind(tcp::endpoint(asio::ip::make_address(call.source), 0));
  }
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(call.method), call.target, 11};
  if (req.method() == bhttp::verb::unknown) req.method_string(call.method);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  if (!call.cookie.empty()) req.set(bhttp::field::cookie, "user-session=" + call.cookie);
  if (!call.form.empty()) {
    req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
    req.body() = call.form;
  }
  for (const auto& [k, v] : call.headers) req.set(k, v);
  req.prepare_payload();
  bhttp::write(sock, req);
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 << 20);
  if (call.method == "HEAD") parser.skip(true);
  bhttp::read(sock, buf, parser);
  Response out;
  out.status = parser.get().result_int();
  for (const auto& f : parser.get()) out.headers.emplace_back(f.name_string(), f.value());
  out.body = parser.get().body();
  return out;
}

std::string Console::Raw(const std::string& bytes) const {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  // The server may answer and close before it has read everything (a header
  // over its limit): a broken write is expected then, and the answer still read.
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(bytes), ec);
  ec = {};
  std::string out;
  char buf[4096];
  while (!ec) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
  }
  return out;
}

Response Console::Get(const std::string& target, const std::string& cookie) const {
  return Do(Call{"GET", target, cookie, "", {}, {}});
}

Response Console::Post(const std::string& target, const std::string& form,
                       const std::string& cookie) const {
  return Do(Call{"POST", target, cookie, form, {}, {}});
}

std::string Console::ConfigText() const { return ReadFile(dir_ / "tarnvel.json"); }

config::Config Console::ConfigRecord() const {
  std::string err;
  return config::Decode(ConfigText(), &err);
}

std::filesystem::path Console::EtcFile(const std::string& rel) const { return dir_ / "etc-upper" / rel; }

std::string Console::Log() const { return ReadFile(dir_ / "out.log"); }

std::string Console::Key() const { return ReadFile(dir_ / "tarnvel-session.key"); }

std::string Console::LoginCookie(const std::string& user, const std::string& password) const {
  return Post("/login", "username=" + user + "&password=" + password).SessionCookie();
}

std::string SetUpConfig(const std::string& user, const std::string& password) {
  config::Config c;
  c.Username = user;
  c.Password = *gate::HashPassword(password);
  c.NetworkCIDR = "10.6.0.0/24";
  c.WgInterface = "wg0";
  c.WgSelf.Address = "10.6.0.1";
  c.WgSelf.ListenPort = "51820";
  auto keys = config::NewKeyPair();
  c.WgSelf.PrivateKey = keys->PrivateKey;
  c.WgSelf.PublicKey = keys->PublicKey;
  return config::Encode(c);
}

}  // namespace testhttp
