#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/identity.h"
#include "config/settings.h"
#include "lib/log/log.h"

namespace config {

std::string ConfigFile = std::string(EtcDir) + "/tarnvel.json";

namespace {

// One writer at a time, so two saves never interleave and the later wins whole.
std::mutex& SaveMutex() {
  static std::mutex m;
  return m;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string OpError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
}

// The whole file, or the errno of the failure.
std::expected<std::string, int> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buf[8192];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err != 0) return std::unexpected(err);
  return text;
}

// mkdir -p with mode 0755.
std::string MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return OpError("mkdir", part, errno);
  }
  return {};
}

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes through a temporary file in the same folder, flushed and renamed over
// the old one, so no reader ever sees half a file. Keeps the old file's mode.
std::string ReplaceFile(const std::string& path, std::string_view data) {
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return OpError("open", path, errno);
  std::string err;
  if (::fchmod(fd, mode) != 0 || !WriteAll(fd, data) || ::fsync(fd) != 0) {
    err = OpError("write", path, errno);
  }
  if (::close(fd) != 0 && err.empty()) err = OpError("close", path, errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) err = OpError("rename", path, errno);
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dirfd = ::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return {};
}

}  // namespace

std::string Config::Save() const {
  std::string text = Encode(*this);
  std::lock_guard lock(SaveMutex());
  struct stat st {};
  std::string dataDir(DataDir);
  if (::stat(dataDir.c_str(), &st) != 0 && errno == ENOENT) {
    if (std::string err = MakeDirs(dataDir); !err.empty()) {
      lib::log::Print(err);
      return err;
    }
  }
  std::string err = ReplaceFile(ConfigFile, text);
  if (!err.empty()) lib::log::Print(err);
  return err;
}

void Config::SetValue(const std::string& key, const std::string& value) {
  std::string lower = key;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "version") Version = value;
  (void)Save();
}

std::expected<WgPeer, std::string> Config::GetPeer(const std::string& id) const {
  if (!id.empty()) {
    for (const WgPeer& p : WgPeers) {
      if (p.ID == id) return p;
    }
  }
  return NewWgPeer();
}

void Config::UpdatePeer(const WgPeer& peer) {
  WgPeersNull = false;
  bool replaced = false;
  for (WgPeer& p : WgPeers) {
    if (p.ID == peer.ID) {
      p = peer;
      replaced = true;
      break;
    }
  }
  if (!replaced) WgPeers.push_back(peer);
  (void)Save();
}

void Config::DeletePeer(const WgPeer& peer) {
  for (auto it = WgPeers.begin(); it != WgPeers.end(); ++it) {
    if (it->ID == peer.ID) {
      WgPeers.erase(it);
      WgPeersNull = false;
      (void)Save();
      return;
    }
  }
}

std::expected<Config, std::string> NewConfig() {
  auto self = NewWgSelf();
  if (!self) return std::unexpected(self.error());
  Config c;
  c.LogLevel = 1;
  c.NetworkCIDR = "192.168.99.0/24";
  c.HttpListen = "0.0.0.0:8000";
  c.WgInterface = "wg0";
  c.AutoStart = true;
  c.WgSelf = *self;
  c.WgPeersNull = false;
  (void)c.Save();
  return c;
}

namespace {
Config DecodeLogged(const std::string& text) {
  std::string err;
  Config c = Decode(text, &err);
  if (!err.empty()) lib::log::Print("Unmarshalling error" + err);
  return c;
}
}  // namespace

Config ReadConfig() {
  auto text = ReadFile(ConfigFile);
  if (!text) return Config{};
  return DecodeLogged(*text);
}

Config GetConfig() {
  auto text = ReadFile(ConfigFile);
  if (text) return DecodeLogged(*text);
  if (text.error() != ENOENT) {
    // Never replace a file we could not read with defaults.
    lib::log::Print("Cannot read config: " + OpError("open", ConfigFile, text.error()));
    return Config{};
  }
  lib::log::Print("Creating new config");
  auto c = NewConfig();
  if (!c) {
    lib::log::Print("Cannot create config: " + c.error());
    return Config{};
  }
  (void)c->Save();
  return *c;
}

}  // namespace config
