#include "lib/fs/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lib::fs {

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string OpError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
}

namespace {

// Reads fd to its end; 0 or the errno of the failed read.
int ReadAll(int fd, std::string& text) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::expected<std::string, int> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  int err = ReadAll(fd, text);
  ::close(fd);
  if (err != 0) return std::unexpected(err);
  return text;
}

std::expected<std::string, std::string> ReadFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OpError("open", path, errno));
  std::string text;
  int err = ReadAll(fd, text);
  ::close(fd);
  if (err != 0) return std::unexpected(OpError("read", path, err));
  return text;
}

namespace {

constexpr std::string_view kTempInfix = ".tmp-";

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SyncFolder(const std::string& path) {
  int dirfd = ::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  ::fsync(dirfd);
  ::close(dirfd);
}

}  // namespace

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + std::string(kTempInfix) + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return OpError("open", path, errno);
  std::string err;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || !WriteAll(fd, data) || ::fsync(fd) != 0) {
    err = OpError("write", path, errno);
  }
  if (::close(fd) != 0 && err.empty()) err = OpError("close", path, errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) err = OpError("rename", path, errno);
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return err;
  }
  SyncFolder(path);
  return {};
}

std::vector<std::string> RemoveLeftoverTemps(const std::string& path) {
  std::vector<std::string> removed;
  std::string folder = Folder(path);
  size_t slash = path.rfind('/');
  std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + std::string(kTempInfix);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return removed;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    std::string found = folder + "/" + std::string(name);
    struct stat st {};
    if (::lstat(found.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(found.c_str()) == 0) {
      removed.push_back(found);
    }
  }
  ::closedir(d);
  return removed;
}

}  // namespace lib::fs
