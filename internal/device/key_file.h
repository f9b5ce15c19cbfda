// Short-lived files that hand a preshared key to one `wg set` command: mode
// 0600, holding the key text and nothing else, removed as soon as the command
// has ended and in any case when the owner goes out of scope. (The server's
// own key goes on wg's standard input; older versions left it in self.key,
// which the start-up clean-up still removes.)
#pragma once
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace device {

// The server's key file of older versions.
inline constexpr std::string_view kSelfKeyName = "self.key";

// Whether name is one a key file in its folder has: the server's key file of
// older versions, or "psk-" and six letters or digits for a preshared key.
// Any such file found at start was left by a command that never ended.
bool IsKeyFileName(std::string_view name);

class KeyFile {
 public:
  // The key written to a new file of a unique name in dir; fails with why it
  // could not be made or written (a file half written is removed).
  static lib::Result<KeyFile> InFolder(std::string_view dir, std::string_view key);

  KeyFile(KeyFile&& other) noexcept;
  KeyFile& operator=(KeyFile&&) = delete;
  KeyFile(const KeyFile&) = delete;
  ~KeyFile();

  const std::string& path() const { return path_; }
  // Removes the file now; fails with "remove PATH: reason".
  lib::Result<void> Remove();

 private:
  explicit KeyFile(std::string path) : path_(std::move(path)) {}
  // The key written and fd closed; why not, empty when it holds the key.
  std::string Fill(int fd, std::string_view key);

  std::string path_;
  bool removed_ = false;
};

}  // namespace device
