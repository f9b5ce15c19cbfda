// Where an idle console's memory goes: the real binary on a set-up file
// without peers, HTTPS off, read from /proc/PID/smaps a second after its
// start, after the first login page, after the files it names (style sheets
// and scripts, gzip accepted, as a browser asks for them) and after a login
// and a dashboard view; with --minute, once more after the minute tasks ran.
// For each moment: VmRSS, Pss, the thread count, and Rss, Pss, Anonymous and
// Private_Dirty summed per mapped file (the program's text, data and
// relocations apart; anonymous mappings as [anon], the stacks of threads
// among them). Run as root (the console runs in namespaces of its own):
//   build-release/bench/idle_memory [--minute] [binary, default tarnvel-test]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/password.h"
#include "config/config.h"
#include "config/identity.h"
#include "bench/proc_status.h"
#include "tests/support/console.h"

namespace {

using testhttp::Console;

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "bench-password";

std::string SetUpFile() {
  config::Config c;
  c.Username = kUser;
  c.Password = *gate::HashPassword(kPassword);
  c.NetworkCIDR = "10.6.0.0/24";
  c.WgInterface = "wg0";
  c.WgSelf = *config::NewWgSelf();
  c.WgSelf.Name = "WG Server";
  c.WgSelf.Address = "10.6.0.1";
  c.WgSelf.ListenPort = "51820";
  c.WgSelf.FQDN = "vpn.example.org";
  c.WgPeersNull = false;
  return config::Encode(c);
}

struct Sizes {
  long rss = 0, pss = 0, anon = 0, dirty = 0;
};

// The kB value of a "Key:   123 kB" line.
long KiB(const std::string& line) { return std::atol(line.c_str() + line.find(':') + 1); }

// The name a mapping is summed under: its file's base name, with r-x text,
// r-- data and rw- data told apart; [anon] for anonymous memory.
std::string GroupOf(const std::string& header) {
  std::istringstream in(header);
  std::string range, perms, offset, dev, inode, path;
  in >> range >> perms >> offset >> dev >> inode;
  std::getline(in >> std::ws, path);
  if (path.empty()) return "[anon]";
  if (path[0] == '[') return path;
  return path.substr(path.find_last_of('/') + 1) + " " + perms.substr(0, 3);
}

std::map<std::string, Sizes> Mappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, Sizes> out;
  Sizes* at = nullptr;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    bool field = colon != std::string::npos && line.find(' ') > colon;
    if (!field) {
      at = &out[GroupOf(line)];
    } else if (at && line.starts_with("Rss:")) {
      at->rss += KiB(line);
    } else if (at && line.starts_with("Pss:")) {
      at->pss += KiB(line);
    } else if (at && line.starts_with("Anonymous:")) {
      at->anon += KiB(line);
    } else if (at && line.starts_with("Private_Dirty:")) {
      at->dirty += KiB(line);
    }
  }
  return out;
}

// The local files a page names in href="/..." and src="/..." attributes.
std::vector<std::string> FilesOf(const std::string& page) {
  std::vector<std::string> out;
  for (const char* attr : {" href=\"/", " src=\"/"}) {
    for (size_t at = page.find(attr); at != std::string::npos; at = page.find(attr, at + 1)) {
      size_t start = at + std::string(attr).size() - 1;
      out.push_back(page.substr(start, page.find('"', start) - start));
    }
  }
  return out;
}

using bench::StatusKiB;

void Report(const char* moment, pid_t pid) {
  auto maps = Mappings(pid);
  Sizes total;
  for (const auto& [name, s] : maps) total.rss += s.rss, total.pss += s.pss;
  std::printf("\n%s: VmRSS %ld KiB, Pss %ld KiB, RssAnon %ld KiB, RssFile %ld KiB, threads %ld\n", moment,
              StatusKiB(pid, "VmRSS"), total.pss, StatusKiB(pid, "RssAnon"), StatusKiB(pid, "RssFile"),
              StatusKiB(pid, "Threads"));
  std::printf("| mapping | Rss KiB | Pss KiB | Anonymous KiB | Private_Dirty KiB |\n|---|---|---|---|---|\n");
  for (const auto& [name, s] : maps) {
    if (s.rss == 0) continue;
    std::printf("| %s | %ld | %ld | %ld | %ld |\n", name.c_str(), s.rss, s.pss, s.anon, s.dirty);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool minute = argc > 1 && std::string(argv[1]) == "--minute";
  int rest = minute ? 2 : 1;
  std::string binary = argc > rest ? argv[rest] : TARNVEL_TEST_BINARY;
  Console c(SetUpFile(), binary);
  if (!c.Running()) {
    std::fprintf(stderr, "the console did not start:\n%s", c.Log().c_str());
    return 1;
  }
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Report("After start", c.Pid());
  testhttp::Response login = c.Get("/login");
  settle();
  Report(("After the login page (" + std::to_string(login.status) + ")").c_str(), c.Pid());
  int served = 0;
  std::vector<std::string> files = FilesOf(login.body);
  for (const std::string& file : files) {
    served += c.Do({"GET", file, "", "", {{"Accept-Encoding", "gzip, deflate, br"}}, {}}).status == 200;
  }
  settle();
  Report(("After the files it names (" + std::to_string(served) + " of " + std::to_string(files.size()) + " answered 200)").c_str(),
         c.Pid());
  std::string cookie = c.LoginCookie(kUser, kPassword);
  int dashboard = c.Get("/network", cookie).status;
  settle();
  Report(("After a login and the dashboard (" + std::to_string(dashboard) + ")").c_str(), c.Pid());
  if (minute) {
    std::this_thread::sleep_for(std::chrono::seconds(65));
    Report("After the minute tasks", c.Pid());
  }
  return 0;
}
