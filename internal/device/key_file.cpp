/*
 * Writes a key to a uniquely named file and ties that file's life to one KeyFile object, which
 * unlinks it when destroyed unless Remove or a move has ended its ownership.
 */
#include "internal/device/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/host/command_text.h"
#include "lib/fs/file.h"

namespace device {

namespace {
constexpr std::string_view kPresharedPrefix = "psk-";
}  // namespace

bool IsKeyFileName(std::string_view name) {
  if (name == kSelfKeyName) return true;
  return name.starts_with(kPresharedPrefix) && lib::fs::IsUniquePart(name.substr(kPresharedPrefix.size()));
}

lib::Result<KeyFile> KeyFile::InFolder(std::string_view dir, std::string_view key) {
  std::string tmpl = std::string(dir) + "/" + std::string(kPresharedPrefix) + "XXXXXX";
  // mkostemp writes the chosen name over the X's in tmpl itself, so tmpl is afterwards the real
  // path.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // made with mode 0600
  if (fd < 0) return lib::Fail("create key file in " + std::string(dir) + ": " + host::ErrnoText(errno));
  KeyFile file(std::move(tmpl));
  if (std::string err = file.Fill(fd, key); !err.empty()) return lib::Fail(err);  // removed on the way out
  return file;
}

std::string KeyFile::Fill(int fd, std::string_view key) {
  std::string err;
  if (!lib::fs::WriteAll(fd, key)) err = "write " + path_ + ": " + host::ErrnoText(errno);
  if (::close(fd) != 0 && err.empty()) err = "close " + path_ + ": " + host::ErrnoText(errno);
  return err;
}

KeyFile::KeyFile(KeyFile&& other) noexcept
    : path_(std::move(other.path_)), removed_(other.removed_) {
  // The moved-from object must not unlink the file that the new one now owns.
  other.removed_ = true;
}

KeyFile::~KeyFile() {
  if (!removed_) ::unlink(path_.c_str());
}

lib::Result<void> KeyFile::Remove() {
  // Set before the unlink, so the destructor does not try again even when this one fails.
  removed_ = true;
  if (::unlink(path_.c_str()) != 0) return lib::Fail("remove " + path_ + ": " + host::ErrnoText(errno));
  return {};
}

}  // namespace device
