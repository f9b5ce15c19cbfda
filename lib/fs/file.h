// Whole-file reads, regular files opened safely and read within a bound,
// writing everything to a descriptor, replacement through a rename and the clean-up of what an interrupted one
// leaves, and the text of system errors as log lines and error answers show them.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace lib::fs {

// The system's text for an error number with a lower-case first letter, as
// Go prints it: "no such file or directory".
std::string ErrnoText(int err);

// "op path: reason", the form of every file error the program reports.
std::string OpError(std::string_view op, const std::string& path, int err);

// The whole file, or the error number of the failure (EISDIR for a folder):
// the caller tells a missing file (ENOENT) from one it cannot read.
std::expected<std::string, int> ReadFile(const std::string& path);
// The same with the failure as text: "open path: reason" or "read path: reason".
lib::Result<std::string> ReadFileText(const std::string& path);

// Why a path gave no regular file to read. Kept apart from lib::Error because
// callers act on `missing` (no configuration yet, no key made yet) rather than
// only report the reason.
struct FileError {
  bool missing = false;  // nothing at all at the path (not even a link)
  std::string reason;    // as it follows the path: "is a named pipe, not a regular file"
};

// A regular file opened for reading, closed when the object goes. Opening
// never blocks and follows links, but only a regular file is accepted: a
// named pipe, device, socket or folder is refused at once, and so is a link
// to nothing (which is not taken for a missing file).
class RegularFile {
 public:
  static std::expected<RegularFile, FileError> Open(const std::string& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();

  // The file's status as it was opened.
  const struct stat& Status() const { return st_; }
  // The content from the start, refused without reading when the file is
  // larger than limit bytes (also when it grows past it while read).
  std::expected<std::string, FileError> Read(size_t limit);
  // Sets the permission bits of the open file itself; 0 or the error number.
  int SetMode(unsigned mode);

 private:
  RegularFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  int fd_ = -1;
  struct stat st_ {};
};

// The content of the regular file at path, at most limit bytes.
std::expected<std::string, FileError> ReadRegularFile(const std::string& path, size_t limit);

// Writes all of data to fd, again after EINTR and short writes; false (errno
// set) when a write fails. On a socket whose peer has gone that is EPIPE,
// never a SIGPIPE.
bool WriteAll(int fd, std::string_view data);

// Writes data to path through a temporary file in the same folder (path +
// ".tmp-" + six characters), flushed and renamed over the old file, so no
// reader ever sees half a file and a crash leaves the old one whole. The new
// file gets mode. Fails with "write path: reason" (or open, close, rename).
lib::Result<void> ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

// A second name for the file at path, so that a later rename over path
// leaves the file itself in place under it: path + suffix, or path + suffix
// + ".1", ".2"... when that is taken. Nothing that exists is ever replaced;
// the file keeps its mode and owner (it is the same file). The name given.
lib::Result<std::string> KeepAside(const std::string& path, std::string_view suffix);

// Removes the temporary files that ReplaceFile leaves when interrupted before
// its rename; the paths removed.
std::vector<std::string> RemoveLeftoverTemps(const std::string& path);

// Whether name is one ReplaceFile gives the temporary file of a file named
// base: base + ".tmp-" + six letters or digits.
bool IsTempName(std::string_view name, std::string_view base);
// Whether text is six letters or digits, the unique part of a name that
// mkstemp makes.
bool IsUniquePart(std::string_view text);

// Removes the regular files in folder whose names match; links (never
// followed), folders and other kinds stay. The paths removed.
std::vector<std::string> RemoveRegularFiles(const std::string& folder,
                                            const std::function<bool(std::string_view)>& match);

// An exclusive advisory lock (flock) on the existing file or folder at path,
// held until the object goes; taken the same way by every process that opens
// the same path, so separate processes take turns. Waits for the holder.
// Unlocked (held() false) when path cannot be opened.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder part of path ("." when it has none).
std::string Folder(const std::string& path);

}  // namespace lib::fs
