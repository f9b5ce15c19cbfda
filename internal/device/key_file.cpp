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

KeyFile KeyFile::InFolder(std::string_view dir, std::string_view key) {
  std::string tmpl = std::string(dir) + "/" + std::string(kPresharedPrefix) + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // made with mode 0600
  if (fd < 0) {
    KeyFile failed(std::string(dir) + "/" + std::string(kPresharedPrefix) + "XXXXXX");
    failed.error_ = "create key file in " + std::string(dir) + ": " + host::ErrnoText(errno);
    failed.removed_ = true;  // nothing was made
    return failed;
  }
  KeyFile file(std::move(tmpl));
  file.Fill(fd, key);
  return file;
}

void KeyFile::Fill(int fd, std::string_view key) {
  if (!lib::fs::WriteAll(fd, key) && error_.empty()) error_ = "write " + path_ + ": " + host::ErrnoText(errno);
  if (::close(fd) != 0 && error_.empty()) error_ = "close " + path_ + ": " + host::ErrnoText(errno);
}

KeyFile::KeyFile(KeyFile&& other) noexcept
    : path_(std::move(other.path_)), error_(std::move(other.error_)), removed_(other.removed_) {
  other.removed_ = true;
}

KeyFile::~KeyFile() {
  if (!removed_) ::unlink(path_.c_str());
}

std::string KeyFile::Remove() {
  removed_ = true;
  if (::unlink(path_.c_str()) != 0) return "remove " + path_ + ": " + host::ErrnoText(errno);
  return {};
}

}  // namespace device
