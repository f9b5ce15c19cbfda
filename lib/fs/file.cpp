#include "lib/fs/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace lib::fs {

std::string ErrnoText(int err) {
  char buf[256];
  // This is the GNU form of strerror_r, which may return a text of its own and leave buf unused,
  // so the returned pointer is what counts.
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
    // A signal arrived before any data was read; the read is simply repeated.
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
  // ReadAll hands back errno as a value, so the close that follows cannot overwrite it.
  int err = ReadAll(fd, text);
  ::close(fd);
  if (err != 0) return std::unexpected(err);
  return text;
}

lib::Result<std::string> ReadFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::Fail(OpError("open", path, errno));
  std::string text;
  int err = ReadAll(fd, text);
  ::close(fd);
  if (err != 0) return lib::Fail(OpError("read", path, err));
  return text;
}

namespace {

// What a status names, for a file that is not a regular one.
std::string KindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  const char* kind = "of another kind";
  if (S_ISFIFO(st.st_mode)) kind = "a named pipe";
  if (S_ISCHR(st.st_mode)) kind = "a character device";
  if (S_ISBLK(st.st_mode)) kind = "a block device";
  if (S_ISSOCK(st.st_mode)) kind = "a socket";
  return std::string("is ") + kind + ", not a regular file";
}

// A failed open: missing only when nothing at all is at the path; a link
// that leads nowhere is a fault of its own.
FileError OpenFailure(const std::string& path, int err) {
  // Something like a denied permission does not show that the file is missing.
  if (err != ENOENT) return {false, ErrnoText(err)};
  struct stat st {};
  // lstat does not follow a final link, so it fails with ENOENT only when the path itself leads to
  // nothing; a dangling link passes and is reported below.
  if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT, ErrnoText(ENOENT)};
  if (S_ISLNK(st.st_mode)) return {false, "is a symbolic link to a missing file"};
  // Something is there after all, for instance created between the two calls, so it is not
  // reported as missing.
  return {false, ErrnoText(ENOENT)};
}

std::string SizeText(size_t bytes) {
  constexpr size_t kKiB = 1024, kMiB = kKiB * kKiB;
  // Only exact multiples are shortened: 1048576 gives "1 MiB", 2048 gives "2 KiB", 1536 stays
  // "1536 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

FileError TooLarge(size_t limit) { return {false, "is larger than " + SizeText(limit)}; }

}  // namespace

std::expected<RegularFile, FileError> RegularFile::Open(const std::string& path) {
  // The kind is known only after opening, so the open itself must be harmless: O_NONBLOCK keeps a
  // named pipe without a writer from blocking it, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OpenFailure(path, errno));
  struct stat st {};
  // Asked of the descriptor, not the path, so the file checked is the file later read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    FileError e{false, ErrnoText(errno)};
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileError{false, KindOf(st)});
  }
  return RegularFile(fd, st);
}

RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), st_(other.st_) {
  // The source gives up the descriptor, so its destructor does not close the one now owned here.
  other.fd_ = -1;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, FileError> RegularFile::Read(size_t limit) {
  // Refuses an oversized file before reading any of it. The sign is tested first because a
  // negative size would turn into a huge unsigned value.
  if (st_.st_size < 0 || static_cast<uintmax_t>(st_.st_size) > limit) return std::unexpected(TooLarge(limit));
  std::string text;
  text.reserve(static_cast<size_t>(st_.st_size));
  char buf[8192];
  // pread with an offset of its own starts at the beginning on every call and leaves the
  // descriptor's file position alone.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FileError{false, ErrnoText(errno)});
    if (n == 0) return text;
    // The file may have grown since its size was taken, so the limit is checked again before each
    // append. Exactly limit bytes are accepted.
    if (text.size() + static_cast<size_t>(n) > limit) return std::unexpected(TooLarge(limit));
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

int RegularFile::SetMode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return errno;
  // Keeps the file type bits and swaps the twelve permission bits, so the stored status matches
  // the file after the change.
  st_.st_mode = (st_.st_mode & ~mode_t{07777}) | (static_cast<mode_t>(mode) & 07777);
  return 0;
}

std::expected<std::string, FileError> ReadRegularFile(const std::string& path, size_t limit) {
  auto file = RegularFile::Open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->Read(limit);
}

namespace {

constexpr std::string_view kTempInfix = ".tmp-";

// Flushes the folder entry, so that a rename just made survives a crash. Failures are ignored: the
// new file is already in place.
void SyncFolder(const std::string& path) {
  int dirfd = ::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  ::fsync(dirfd);
  ::close(dirfd);
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  // send is tried first because MSG_NOSIGNAL turns a closed connection into an EPIPE error instead
  // of a SIGPIPE. A descriptor that is no socket fails with ENOTSOCK, and the loop stays with
  // write from then on.
  bool socket = true;  // until the descriptor says otherwise
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                       : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A call that writes nothing sets no errno, yet callers build their message from it.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    // A call may take only part of the data; the next round sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

lib::Result<void> ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + std::string(kTempInfix) + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return lib::Fail(OpError("open", path, errno));
  std::string err;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || !WriteAll(fd, data) || ::fsync(fd) != 0) {
    err = OpError("write", path, errno);
  }
  if (::close(fd) != 0 && err.empty()) err = OpError("close", path, errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) err = OpError("rename", path, errno);
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return lib::Fail(std::move(err));
  }
  SyncFolder(path);
  return {};
}

lib::Result<std::string> KeepAside(const std::string& path, std::string_view suffix) {
  constexpr int kNames = 1000;
  for (int n = 0; n < kNames; ++n) {
    std::string name = path + std::string(suffix) + (n == 0 ? "" : "." + std::to_string(n));
    if (::link(path.c_str(), name.c_str()) == 0) {
      SyncFolder(path);
      return name;
    }
    if (errno != EEXIST) return lib::Fail(OpError("link", name, errno));
  }
  return lib::Fail("keep " + path + ": " + std::to_string(kNames) + " copies of it are there already");
}

FileLock::FileLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  int rc;
  // Waits until the current holder lets go; a signal only restarts the wait.
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    ::close(fd);
    return;
  }
  // Set only once the lock is held, so the destructor has nothing to release after a failed open
  // or flock.
  fd_ = fd;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

// Matches the six characters that mkostemp puts in place of the X, letters and digits only.
bool IsUniquePart(std::string_view text) {
  if (text.size() != 6) return false;
  for (char ch : text) {
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) return false;
  }
  return true;
}

// For base "wg0.conf", "wg0.conf.tmp-a1B2c3" matches, while "wg0.conf.tmp-old" does not, its last
// part being too short.
bool IsTempName(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  return name.starts_with(kTempInfix) && IsUniquePart(name.substr(kTempInfix.size()));
}

std::vector<std::string> RemoveRegularFiles(const std::string& folder,
                                            const std::function<bool(std::string_view)>& match) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return removed;
  int dirfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!match(e->d_name)) continue;
    struct stat st {};
    // Looked at and removed by name within the folder opened: a link is
    // never followed, and unlinking one would remove the link only.
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(dirfd, e->d_name, 0) == 0) {
      // Lists only what was really deleted; an entry that could not be examined or removed is
      // passed over.
      removed.push_back(folder + "/" + e->d_name);
    }
  }
  ::closedir(d);
  return removed;
}

// Must not run while ReplaceFile is working on the same path, since its temporary file would match
// and be deleted before the rename.
std::vector<std::string> RemoveLeftoverTemps(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return RemoveRegularFiles(Folder(path), [&](std::string_view name) { return IsTempName(name, base); });
}

}  // namespace lib::fs
