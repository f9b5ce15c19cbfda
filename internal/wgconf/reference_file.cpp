#include "internal/wgconf/reference_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/wgconf/wg_text.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"
#include "lib/text/text.h"

namespace wgconf {
namespace {

const std::string kOwnFirstLine = std::string(kReferenceFirstLine) + "\n";
constexpr std::string_view kReferenceNote =
    "# It is for your reference only and is not used by tarnvel.\n"
    "# Any commands placed here will be overwritten.\n\n";

// The first bytes of the regular file at path (at most the length of the own
// first line); nothing when there is no file. The reason when the path holds
// something else: a link is not followed, a folder or device not read.
lib::Result<std::string> FileHead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::string();
  if (fd < 0 && errno == ELOOP) return lib::Fail(path + " is a symbolic link, not a regular file");
  if (fd < 0) return lib::Fail(lib::fs::OpError("open", path, errno));
  struct stat st {};
  std::string head(kOwnFirstLine.size(), '\0');
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, head.data(), head.size());
  int err = errno;
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return lib::Fail(path + " is not a regular file");
  if (n < 0) return lib::Fail(lib::fs::OpError("read", path, err));
  head.resize(static_cast<size_t>(n));
  return head;
}

// Whether the reference file may be written at path: nothing is there, a file
// this console wrote (its first line says so), or any other regular file once
// it is kept beside it under a name of its own (logged with both paths). The
// reason when not; what is there then stays as it is.
lib::Result<void> MakeWayForReference(const std::string& path) {
  auto head = FileHead(path);
  if (!head) return lib::Fail("write reference file: " + head.error().reason + "; left as it is");
  if (head->empty() && ::access(path.c_str(), F_OK) != 0) return {};
  if (*head == kOwnFirstLine) return {};
  auto aside = lib::fs::KeepAside(path, ".before-tarnvel");
  if (!aside) {
    return lib::Fail("write reference file: " + path + " was not written by tarnvel and could not be kept: " +
                     aside.error().reason);
  }
  lib::log::Print("Moved " + path + ", which tarnvel did not write, aside to " + *aside);
  return {};
}

}  // namespace

std::string WgConfPath(std::string_view iface) {
  return std::string(kWgDir) + "/" + std::string(iface) + ".conf";
}

bool IsReferenceTempName(std::string_view name) {
  constexpr size_t kTail = std::string_view(".conf.tmp-XXXXXX").size();
  if (name.size() <= kTail) return false;
  std::string_view iface = name.substr(0, name.size() - kTail);
  return UsableInterfaceName(iface) && lib::fs::IsTempName(name, std::string(iface) + ".conf");
}

lib::Result<void> WriteWGconf(const config::Config& c) {
  if (!UsableInterfaceName(c.WgInterface)) {
    return lib::Fail("write reference file: unusable interface name \"" + lib::text::StripControl(c.WgInterface) +
                     "\"");
  }
  std::string text = kOwnFirstLine + std::string(kReferenceNote);
  config::WgPeer self = c.WgSelf;
  self.ListenPort = config::PortInUse(self);  // the port the tunnel listens on
  text += GenerateWGConf(self, c.WgPeers);
  std::string path = WgConfPath(c.WgInterface);
  if (auto way = MakeWayForReference(path); !way) return way;
  return lib::fs::ReplaceFile(path, text, 0600);
}

lib::Result<void> RefreshWGconf() {
  static std::mutex writer;
  std::lock_guard lock(writer);
  auto c = config::GetConfig();
  if (!c) return lib::Fail(c.error());
  return WriteWGconf(*c);
}

}  // namespace wgconf
