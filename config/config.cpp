#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "config/identity.h"
#include "config/settings.h"
#include "lib/fs/file.h"
#include "lib/log/log.h"

namespace config {

std::string ConfigFile = std::string(EtcDir) + "/tarnvel.json";

namespace {

using lib::fs::OpError;

// One writer at a time, and every read-change-save whole under it: threads
// of this process queue on the mutex, and every process (the console and the
// command line) on an flock of the configuration's folder: the file itself is
// replaced by each save, so a lock on it would not outlive the save.
std::mutex& FileMutex() {
  static std::mutex m;
  return m;
}

class FileTurn {
 public:
  FileTurn() : thread_(FileMutex()), process_(LockPath()) {}

 private:
  std::lock_guard<std::mutex> thread_;
  lib::fs::FileLock process_;
};

// mkdir -p with mode 0755.
std::string MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return OpError("mkdir", part, errno);
  }
  return {};
}

// Save with the file lock already held.
std::string SaveLocked(const Config& c) {
  std::string text = Encode(c);
  if (text.size() > kMaxConfigBytes) {
    std::string err = "write " + ConfigFile + ": the file would be larger than " +
                      std::to_string(kMaxConfigBytes >> 20) + " MiB";
    lib::log::Print(err);
    return err;
  }
  struct stat st {};
  std::string dataDir(DataDir);
  if (::stat(dataDir.c_str(), &st) != 0 && errno == ENOENT) {
    if (std::string err = MakeDirs(dataDir); !err.empty()) {
      lib::log::Print(err);
      return err;
    }
  }
  mode_t mode = 0600;  // kept as it was, but never open to others: it holds secrets
  if (::stat(ConfigFile.c_str(), &st) == 0) mode = st.st_mode & 0700;
  auto saved = lib::fs::ReplaceFile(ConfigFile, text, mode);
  std::string err = saved ? std::string() : saved.error().reason;
  if (!err.empty()) lib::log::Print(err);
  return err;
}

Config DefaultConfig(WgPeer self) {
  Config c;
  c.LogLevel = 1;
  c.NetworkCIDR = "192.168.99.0/24";
  c.HttpListen = "0.0.0.0:8000";
  c.WgInterface = "wg0";
  c.AutoStart = true;
  c.WgSelf = std::move(self);
  c.WgPeersNull = false;
  return c;
}

// What reading the file found: a record, no file at all, or an error.
struct FileRead {
  std::optional<Config> config;  // empty: no file
  std::string error;
};

// What identifies one version of the file: a save renames a new file into
// place, an edit in place moves the change time.
struct FileStamp {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  bool operator==(const FileStamp& o) const {
    auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size &&
           same(mtime, o.mtime) && same(ctime, o.ctime);
  }
};

FileStamp StampOf(const std::string& path, const struct stat& st) {
  return FileStamp{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The last record decoded, with the stamp of the file it came from: every
// page reads the file, and one stat replaces reading and decoding it again.
// A file changed within the last moments is not remembered, since the
// kernel's coarse clock could give the next change in place the same stamp.
class DecodedMemo {
 public:
  // What pick takes from the record, when it is the one of stamp.
  template <class Pick>
  auto Find(const FileStamp& stamp, Pick pick) -> std::optional<decltype(pick(std::declval<const Config&>()))> {
    std::lock_guard lock(mutex_);
    if (!stamp_ || !(*stamp_ == stamp)) return std::nullopt;
    return pick(config_);
  }

  void Keep(const FileStamp& stamp, const Config& c) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - stamp.ctime.tv_sec < 2) return;
    std::lock_guard lock(mutex_);
    stamp_ = stamp;
    config_ = c;
  }

 private:
  std::mutex mutex_;
  std::optional<FileStamp> stamp_;
  Config config_;
};

DecodedMemo& Memo() {
  static DecodedMemo memo;
  return memo;
}

// A file that is there but cannot be used: logged, and the error.
FileRead Refused(std::string_view logPrefix, const std::string& reason) {
  std::string err = ConfigFile + ": " + reason;
  lib::log::Print(std::string(logPrefix) + err);
  return {std::nullopt, err};
}

FileRead ReadFileRecord() {
  auto file = lib::fs::RegularFile::Open(ConfigFile);
  if (!file) {
    if (file.error().missing) return {};
    return Refused("Cannot read config ", file.error().reason);
  }
  // Stamped before the read: a change during it shows as a new stamp next time.
  FileStamp stamp = StampOf(ConfigFile, file->Status());
  if (auto c = Memo().Find(stamp, [](const Config& whole) { return whole; })) return {std::move(c), {}};
  auto text = file->Read(kMaxConfigBytes);
  if (!text) return Refused("Cannot read config ", text.error().reason);
  std::string err;
  Config c = Decode(*text, &err);
  if (!err.empty()) {
    lib::log::Print("Unmarshalling error" + err);
    return {std::nullopt, ConfigFile + ": " + err};
  }
  if (std::string half = CheckAccount(c); !half.empty()) return Refused("Damaged config ", half);
  Memo().Keep(stamp, c);
  return {std::move(c), {}};
}

// The file's record, created with defaults when missing; the lock is held.
std::expected<Config, std::string> ReadOrCreateLocked() {
  FileRead read = ReadFileRecord();
  if (!read.error.empty()) return std::unexpected(read.error);
  if (read.config) return std::move(*read.config);
  lib::log::Print("Creating new config");
  auto self = NewWgSelf();
  if (!self) return std::unexpected("cannot create config: " + self.error());
  Config c = DefaultConfig(std::move(*self));
  (void)SaveLocked(c);
  return c;
}

}  // namespace

std::string LockPath() { return lib::fs::Folder(ConfigFile); }

std::string PortInUse(const WgPeer& p) { return p.ListenPort.empty() ? kDefaultListenPort : p.ListenPort; }

bool IsSetUp(const Config& c) { return !c.Username.empty() && !c.Password.empty(); }

std::string CheckAccount(const Config& c) {
  if (!c.Username.empty() && c.Password.empty()) return "the account has a user name but no password hash";
  if (c.Username.empty() && !c.Password.empty()) return "the account has a password hash but no user name";
  return {};
}

std::string Config::Save() const {
  FileTurn turn;
  return SaveLocked(*this);
}

std::expected<WgPeer, std::string> Config::GetPeer(const std::string& id) const {
  if (!id.empty()) {
    for (const WgPeer& p : WgPeers) {
      if (p.ID == id) return p;
    }
  }
  return NewWgPeer();
}

std::expected<Config, std::string> ReadConfig() {
  FileRead read = ReadFileRecord();
  if (!read.error.empty()) return std::unexpected(read.error);
  return read.config.value_or(Config{});
}

namespace {

// What pick takes from the record as ReadConfig reads it, with the same
// errors; one stat and no copy of the rest while the file is unchanged.
template <class Pick>
auto ReadPicked(Pick pick) -> std::expected<decltype(pick(std::declval<const Config&>())), std::string> {
  struct stat st {};
  if (::stat(ConfigFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto part = Memo().Find(StampOf(ConfigFile, st), pick)) return std::move(*part);
  }
  auto c = ReadConfig();
  if (!c) return std::unexpected(c.error());
  return pick(*c);
}

}  // namespace

std::expected<Account, std::string> ReadAccount() {
  return ReadPicked([](const Config& c) { return Account{c.Username, c.Password}; });
}

std::expected<std::string, std::string> ReadHttpsListen() {
  return ReadPicked([](const Config& c) { return c.HttpsListen; });
}

std::expected<Config, std::string> GetConfig() {
  FileRead read = ReadFileRecord();
  if (!read.error.empty()) return std::unexpected(read.error);
  if (read.config) return std::move(*read.config);
  FileTurn turn;  // another request may be creating it
  return ReadOrCreateLocked();
}

std::expected<Config, std::string> UpdateConfig(const Change& change) {
  FileTurn turn;
  auto c = ReadOrCreateLocked();
  if (!c) return c;
  if (auto ok = change(*c); !ok) return std::unexpected(ok.error());
  if (std::string err = SaveLocked(*c); !err.empty()) return std::unexpected(err);
  return c;
}

std::string PreviousPath() { return ConfigFile + ".previous"; }

namespace {

// Why text cannot be the configuration file, empty when it can.
std::string CheckWholeFile(std::string_view text) {
  if (text.size() > kMaxConfigBytes) return "the file is larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB";
  std::string err;
  Config c = Decode(text, &err);
  if (!err.empty()) return "the file does not decode: " + err;
  if (std::string half = CheckAccount(c); !half.empty()) return half;
  if (!IsSetUp(c)) return "the file holds no administrator account";
  if (c.HttpListen.empty()) return "HttpListen is empty";
  return {};
}

}  // namespace

std::string RestoreConfig(std::string_view text) {
  if (std::string why = CheckWholeFile(text); !why.empty()) return why;
  FileTurn turn;
  auto current = lib::fs::ReadRegularFile(ConfigFile, kMaxConfigBytes);
  if (!current && !current.error().missing) return ConfigFile + ": " + current.error().reason;
  if (current) {
    if (auto kept = lib::fs::ReplaceFile(PreviousPath(), *current, 0600); !kept) return kept.error().reason;
  }
  auto saved = lib::fs::ReplaceFile(ConfigFile, text, 0600);
  std::string err = saved ? std::string() : saved.error().reason;
  if (!err.empty()) lib::log::Print(err);
  return err;
}

bool NarrowToOwner(const std::string& path) {
  auto file = lib::fs::RegularFile::Open(path);
  if (!file) {
    if (file.error().missing) return true;
    lib::log::Print("Cannot narrow the mode of " + path + ": " + file.error().reason);
    return false;
  }
  return NarrowToOwner(*file, path);
}

bool NarrowToOwner(lib::fs::RegularFile& file, const std::string& path) {
  mode_t mode = file.Status().st_mode & 07777;
  if ((mode & 077) == 0) return true;
  if (int err = file.SetMode(mode & 0700); err != 0) {
    lib::log::Print("Cannot narrow the mode of " + path + ": " + lib::fs::ErrnoText(err));
    return false;
  }
  lib::log::Printf("Narrowed the mode of {} from {:04o} to {:04o}", path, mode, mode & 0700);
  return true;
}

void SecureConfigFiles() {
  FileTurn turn;
  for (const std::string& path : lib::fs::RemoveLeftoverTemps(ConfigFile)) {
    lib::log::Print("Removed " + path + ", left by an interrupted save");
  }
  (void)NarrowToOwner(ConfigFile);
}

}  // namespace config
