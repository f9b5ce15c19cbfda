/*
 * Turns the program's arguments into settings and at most one administrative command. Options are
 * read from left to right up to the first plain word; that word and all after it form the command,
 * which is checked for its name, its word count and the root account, in that order, before its
 * handler runs. The handlers for the password and the second factor change the stored record
 * inside a callback given to UpdateConfig, where they test the record again. Messages go to
 * standard error, which keeps standard output for the help, the version and the exported file.
 */
#include "cli/command_line.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <string_view>
#include <vector>

#include "access/password.h"
#include "config/config.h"
#include "config/settings.h"
#include "internal/host/resolver.h"
#include "internal/tunnel/apply_import.h"
#include "internal/tunnel/owner.h"
#include "internal/wgconf/wg_quick.h"
#include "internal/wgconf/wg_text.h"
#include "lib/error/error.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"

namespace cli {

namespace {

constexpr size_t kMaxPasswordLine = 4096;

// Run passes data() to fputs, so this must remain a string literal, whose terminating null the
// view does not count.
constexpr std::string_view kUsage =
    "Usage: tarnvel [--config PATH] [COMMAND]\n"
    "\n"
    "Without a command, runs the console (as root).\n"
    "\n"
    "Options:\n"
    "  --config PATH   use the configuration file at PATH\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "Commands (as root):\n"
    "  passwd          set the administrator's password: asked twice on a terminal,\n"
    "                  else read from the first line of standard input\n"
    "  export          write the configuration file to standard output\n"
    "  import FILE     import a wg-quick configuration (such as /etc/wireguard/wg0.conf):\n"
    "                  its [Interface] becomes the server, each [Peer] a peer\n"
    "  2fa off         turn off the two-factor login (a lost phone); every session ends\n";

// Returns the code so that a caller can report and leave in one statement. 1 is for a command that
// failed or was not permitted, 2 for arguments that make no sense.
int Fail(const std::string& why, int code = 1) {
  std::fprintf(stderr, "tarnvel: %s\n", why.c_str());
  return code;
}

void Say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A failed lookup gives an empty name and so counts as not root.
bool IsRoot() { return AccountName() == "root"; }

// One line from fd, without its line end; at most limit bytes. Empty
// optional at end of input before any byte.
std::optional<std::string> ReadLine(int fd, size_t limit) {
  std::string line;
  char ch = 0;
  bool any = false;
  while (true) {
    // Reading one byte at a time takes nothing beyond the line end, so the next line stays there
    // for a later read.
    ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (ch == '\n') break;
    // Bytes over the limit are still read but dropped, so the rest of a long line is not taken for
    // the next one.
    if (line.size() < limit) line.push_back(ch);
  }
  // An empty line gives an empty string, not an empty optional, because its line end was read.
  if (!any) return std::nullopt;
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// One line typed on the terminal at fd without echo.
std::optional<std::string> AskHidden(int fd, const char* prompt) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios old {};
  // When the settings cannot be read, the line is still read, with the terminal left as it is.
  bool restore = ::tcgetattr(fd, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the line end, without which the next output would follow on the prompt's
    // line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  auto line = ReadLine(fd, kMaxPasswordLine);
  if (restore) ::tcsetattr(fd, TCSAFLUSH, &old);
  return line;
}

lib::Result<std::string> NewPassword() {
  if (!::isatty(STDIN_FILENO)) {
    // One byte more than allowed is kept, so that a line that is too long shows up as such and is
    // not silently cut: 4097 bytes are refused, 4096 pass.
    auto line = ReadLine(STDIN_FILENO, kMaxPasswordLine + 1);
    if (!line) return lib::Fail("no password on standard input");
    if (line->size() > kMaxPasswordLine) return lib::Fail("the password line is too long");
    return *line;
  }
  auto first = AskHidden(STDIN_FILENO, "New password: ");
  if (!first) return lib::Fail("no password typed");
  auto again = AskHidden(STDIN_FILENO, "Again: ");
  if (!again || *again != *first) return lib::Fail("the two passwords differ; nothing changed");
  return *first;
}

// Typing and hashing are finished before UpdateConfig is called. The account may have changed in
// the meantime, so the callback tests the fresh record again and takes the user name from it.
int Passwd() {
  auto c = config::ReadConfig();
  if (!c) return Fail(c.error().reason);
  if (!config::IsSetUp(**c)) return Fail("the console is not set up yet: create the account on its setup page first");
  auto password = NewPassword();
  if (!password) return Fail(password.error().reason);
  if (auto usable = gate::CheckNewPassword(*password); !usable) return Fail(usable.error().reason);
  auto hash = gate::HashPassword(*password);
  if (!hash) return Fail(hash.error().reason);
  std::string user;
  auto saved = config::UpdateConfig([&](config::Config& fresh) -> lib::Result<void> {
    if (!config::IsSetUp(fresh)) return lib::Fail("the console is not set up yet");
    fresh.Password = *hash;
    user = fresh.Username;
    return {};
  });
  if (!saved) return Fail(saved.error().reason);
  Say("The password of " + user + " is changed.");
  return 0;
}

int TwoFactorOff() {
  bool wasOn = false;
  std::string user;
  auto saved = config::UpdateConfig([&](config::Config& fresh) -> lib::Result<void> {
    if (!config::IsSetUp(fresh)) return lib::Fail("the console is not set up yet");
    wasOn = !fresh.TotpSecret.empty();
    // This text is compared again after UpdateConfig, so the two must stay the same. It tells a
    // login without a second factor, which ends with 0, from real failures such as a console that
    // is not set up.
    if (!wasOn) return lib::Fail("no change");
    config::DropSecondFactor(fresh);
    user = fresh.Username;
    return {};
  });
  if (!wasOn && (saved || saved.error().reason == "no change")) {
    Say("The two-factor login is off already.");
    return 0;
  }
  if (!saved) return Fail(saved.error().reason);
  Say("The two-factor login of " + user + " is off; every session has ended.");
  return 0;
}

// Writes the file's own bytes, not a new encoding of the record. Decode serves as a test here: a
// duplicate key or one value of the wrong type is enough to refuse the export.
int Export() {
  auto file = lib::fs::RegularFile::Open(config::ConfigFile);
  if (!file) {
    return Fail(file.error().missing ? "no configuration at " + config::ConfigFile
                                     : config::ConfigFile + ": " + file.error().reason);
  }
  auto text = file->Read(config::kMaxConfigBytes);
  if (!text) return Fail(config::ConfigFile + ": " + text.error().reason);
  std::string err;
  (void)config::Decode(*text, &err);
  if (!err.empty()) return Fail(config::ConfigFile + " does not decode: " + err);
  // The output is buffered, so a full disk may show up only at the flush.
  if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fflush(stdout) != 0) {
    return Fail("cannot write to standard output");
  }
  return 0;
}

// Reading and parsing are complete before anything stored is touched, and the parser's notes are
// printed only once the import has succeeded.
int Import(const std::string& path) {
  auto text = lib::fs::ReadRegularFile(path, wgconf::kMaxWgQuickBytes);
  if (!text) return Fail(path + ": " + (text.error().missing ? "no such file" : text.error().reason));
  auto parsed = wgconf::ParseWgQuick(*text);
  if (!parsed) return Fail(path + ": " + parsed.error().reason + "; nothing changed");
  host::InitDNSTool();
  // What reaches the running tunnel is logged as the console logs it.
  lib::log::SetSink({});
  // The sink set just above replaces the silent one from Command, so it has to be in place before
  // this call.
  auto ids = tunnel::ImportIntoStored(*parsed);
  if (!ids) return Fail(path + ": " + ids.error().reason + "; nothing changed");
  for (const std::string& note : parsed->notes) Say(path + ": " + note);
  Say("Imported the server and " + std::to_string(ids->size()) + " peers from " + path + ".");
  return 0;
}

// args must not be empty. The words are checked before the account, so a mistyped command exits
// with 2 for other users too.
int Command(const std::vector<std::string>& args) {
  const std::string& name = args.front();
  // The count includes the command's own name: "import" alone has 1 word instead of 2 and is
  // refused.
  size_t want = name == "import" || name == "2fa" ? 2 : 1;
  if (name != "passwd" && name != "export" && name != "import" && name != "2fa") {
    return Fail("unknown command " + name + " (see tarnvel --help)", 2);
  }
  if (name == "2fa" && (args.size() != 2 || args[1] != "off")) return Fail("2fa takes one word: off", 2);
  if (args.size() != want) return Fail(name + (want == 2 ? " takes one file" : " takes no arguments"), 2);
  if (!IsRoot()) return Fail(name + " must be run as root");
  // The store's own log lines would repeat the one line a failure prints.
  lib::log::SetSink([](std::string_view) {});
  if (name == "passwd") return Passwd();
  if (name == "export") return Export();
  if (name == "2fa") return TwoFactorOff();
  return Import(args[1]);
}

}  // namespace

// Goes by the real user id. No entry, a failed lookup or an entry too big for the buffer gives an
// empty name; the name lies in buf and is copied out on return.
std::string AccountName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

Outcome Run(int argc, char** argv) {
  Outcome out;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // After the command's name, words with a dash are arguments as well: "import --config x" has
    // three words and is refused.
    if (!rest.empty()) {
      rest.emplace_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      out.exitCode = 0;
      return out;
    } else if (arg == "--version") {
      // A string_view need not end in a null, so the length goes along as an int precision.
      std::printf("tarnvel %.*s (%.*s)\n", static_cast<int>(config::Version.size()), config::Version.data(),
                  static_cast<int>(config::Mode.size()), config::Mode.data());
      out.exitCode = 0;
      return out;
    } else if (arg == "--config" || arg.starts_with("--config=")) {
      // The separate form consumes the next argument, whatever it is; at the end of the list the
      // path is empty and refused. "--config=" has 9 characters, so the path starts at index 9.
      std::string path = arg == "--config" ? (i + 1 < argc ? argv[++i] : "") : std::string(arg.substr(9));
      if (path.empty()) {
        out.exitCode = Fail("--config needs a path", 2);
        return out;
      }
      config::ConfigFile = path;
      out.configGiven = true;
    } else if (arg.starts_with("-")) {
      out.exitCode = Fail("unknown option " + std::string(arg) + " (see tarnvel --help)", 2);
      return out;
    } else {
      rest.emplace_back(arg);
    }
  }
  // exitCode stays unset here, which tells the caller to run the console.
  if (rest.empty()) return out;
  // Applies to commands alone: outside "prod" they use the file in DataDir, unless --config named
  // one.
  if (!out.configGiven && config::Mode != "prod") config::ConfigFile = std::string(config::DataDir) + "/tarnvel.json";
  out.exitCode = Command(rest);
  return out;
}

}  // namespace cli
