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

// A failure logged, and the same failure.
std::unexpected<lib::Error> Logged(std::string err) {
  lib::log::Print(err);
  return lib::Fail(std::move(err));
}

// Writes the record with the file lock already held.
lib::Result<void> WriteLocked(const Config& c) {
  std::string text = Encode(c);
  if (text.size() > kMaxConfigBytes) {
    return Logged("write " + ConfigFile + ": the file would be larger than " +
                  std::to_string(kMaxConfigBytes >> 20) + " MiB");
  }
  struct stat st {};
  std::string dataDir(DataDir);
  if (::stat(dataDir.c_str(), &st) != 0 && errno == ENOENT) {
    if (std::string err = MakeDirs(dataDir); !err.empty()) return Logged(std::move(err));
  }
  mode_t mode = 0600;  // kept as it was, but never open to others: it holds secrets
  if (::stat(ConfigFile.c_str(), &st) == 0) mode = st.st_mode & 0700;
  if (auto saved = lib::fs::ReplaceFile(ConfigFile, text, mode); !saved) return Logged(saved.error().reason);
  return {};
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

// The one record every reader shares, with the stamp of the file it stands
// for: every page reads the file, and one stat replaces reading and decoding
// it again.
class DecodedMemo {
 public:
  // The record, when it is the one of stamp; null when not.
  SharedConfig Find(const FileStamp& stamp) {
    std::lock_guard lock(mutex_);
    if (!stamp_ || !(*stamp_ == stamp)) return nullptr;
    return config_;
  }

  // A record decoded from a file that this process did not write. One changed
  // within the last moments is not kept: the kernel's coarse clock could give
  // a second edit in place, in the same moment, the same stamp.
  void KeepDecoded(const FileStamp& stamp, SharedConfig c) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - stamp.ctime.tv_sec < 2) return;
    Publish(stamp, std::move(c));
  }

  // A record this process saved, with the stamp of the file as the save left
  // it (a new file renamed into place, under the file lock): the record is
  // known, so nothing needs to decode it; a later change of the file from
  // outside gives another stamp and is read.
  void Publish(const FileStamp& stamp, SharedConfig c) {
    std::lock_guard lock(mutex_);
    stamp_ = stamp;
    config_ = std::move(c);
  }

 private:
  std::mutex mutex_;
  std::optional<FileStamp> stamp_;
  SharedConfig config_;
};

DecodedMemo& Memo() {
  static DecodedMemo memo;
  return memo;
}

// A file that is there but cannot be used: logged, and the error.
std::unexpected<lib::Error> Refused(std::string_view logPrefix, const std::string& reason) {
  std::string err = ConfigFile + ": " + reason;
  lib::log::Print(std::string(logPrefix) + err);
  return lib::Fail(std::move(err));
}

// The file's record; null when there is no file.
lib::Result<SharedConfig> ReadFileRecord() {
  auto file = lib::fs::RegularFile::Open(ConfigFile);
  if (!file) {
    if (file.error().missing) return nullptr;
    return Refused("Cannot read config ", file.error().reason);
  }
  // Stamped before the read: a change during it shows as a new stamp next time.
  FileStamp stamp = StampOf(ConfigFile, file->Status());
  if (SharedConfig c = Memo().Find(stamp)) return c;
  auto text = file->Read(kMaxConfigBytes);
  if (!text) return Refused("Cannot read config ", text.error().reason);
  std::string err;
  Config c = Decode(*text, &err);
  if (!err.empty()) {
    lib::log::Print("Unmarshalling error" + err);
    return lib::Fail(ConfigFile + ": " + err);
  }
  if (auto half = CheckAccount(c); !half) return Refused("Damaged config ", half.error().reason);
  auto shared = std::make_shared<const Config>(std::move(c));
  Memo().KeepDecoded(stamp, shared);
  return shared;
}

// Writes the record with the file lock held and publishes it as the file's,
// unless reading the file would give something else: then the next read decodes.
lib::Result<void> SaveLocked(SharedConfig c) {
  if (auto ok = WriteLocked(*c); !ok) return ok;
  struct stat st {};
  if (ReadsBackAsIs(*c) && ::stat(ConfigFile.c_str(), &st) == 0) Memo().Publish(StampOf(ConfigFile, st), std::move(c));
  return {};
}

// The file's record, created with defaults when missing; the lock is held.
lib::Result<SharedConfig> ReadOrCreateLocked() {
  auto read = ReadFileRecord();
  if (!read || *read) return read;
  lib::log::Print("Creating new config");
  auto self = NewWgSelf();
  if (!self) return lib::Fail("cannot create config: " + self.error().reason);
  auto c = std::make_shared<const Config>(DefaultConfig(std::move(*self)));
  (void)SaveLocked(c);
  return c;
}

}  // namespace

std::string LockPath() { return lib::fs::Folder(ConfigFile); }

std::string PortInUse(const WgPeer& p) { return p.ListenPort.empty() ? kDefaultListenPort : p.ListenPort; }

bool IsSetUp(const Config& c) { return !c.Username.empty() && !c.Password.empty(); }

lib::Result<void> CheckAccount(const Config& c) {
  if (!c.Username.empty() && c.Password.empty()) return lib::Fail("the account has a user name but no password hash");
  if (c.Username.empty() && !c.Password.empty()) return lib::Fail("the account has a password hash but no user name");
  return {};
}

lib::Result<void> Config::Save() const {
  FileTurn turn;
  return SaveLocked(std::make_shared<const Config>(*this));
}

lib::Result<WgPeer> Config::GetPeer(const std::string& id) const {
  if (!id.empty()) {
    for (const WgPeer& p : WgPeers) {
      if (p.ID == id) return p;
    }
  }
  return NewWgPeer();
}

lib::Result<SharedConfig> ReadConfig() {
  auto read = ReadFileRecord();
  if (read && !*read) return std::make_shared<const Config>();
  return read;
}

namespace {

// What pick takes from the record as ReadConfig reads it, with the same
// errors; one stat and a copy of that part alone while the file is unchanged.
template <class Pick>
auto ReadPicked(Pick pick) -> lib::Result<decltype(pick(std::declval<const Config&>()))> {
  struct stat st {};
  if (::stat(ConfigFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (SharedConfig c = Memo().Find(StampOf(ConfigFile, st))) return pick(*c);
  }
  auto c = ReadConfig();
  if (!c) return lib::Fail(c.error());
  return pick(**c);
}

}  // namespace

lib::Result<Account> ReadAccount() {
  return ReadPicked([](const Config& c) { return Account{c.Username, c.Password, c.TotpSecret}; });
}

lib::Result<std::string> ReadHttpsListen() {
  return ReadPicked([](const Config& c) { return c.HttpsListen; });
}

lib::Result<std::string> ReadPublicName() {
  return ReadPicked([](const Config& c) { return c.WgSelf.FQDN; });
}

lib::Result<std::string> ReadMetricsTokenHash() {
  return ReadPicked([](const Config& c) { return c.MetricsTokenHash; });
}

lib::Result<SharedConfig> GetConfig() {
  auto read = ReadFileRecord();
  if (!read || *read) return read;
  FileTurn turn;  // another request may be creating it
  return ReadOrCreateLocked();
}

lib::Result<SharedConfig> UpdateConfig(const Change& change) {
  FileTurn turn;
  auto current = ReadOrCreateLocked();
  if (!current) return current;
  Config next = **current;  // the one copy a change makes
  if (auto ok = change(next); !ok) return lib::Fail(ok.error());
  auto saved = std::make_shared<const Config>(std::move(next));
  if (auto ok = SaveLocked(saved); !ok) return lib::Fail(ok.error());
  return saved;
}

std::string PreviousPath() { return ConfigFile + ".previous"; }

namespace {

// Why text cannot be the configuration file.
lib::Result<void> CheckWholeFile(std::string_view text) {
  if (text.size() > kMaxConfigBytes) {
    return lib::Fail("the file is larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB");
  }
  std::string err;
  Config c = Decode(text, &err);
  if (!err.empty()) return lib::Fail("the file does not decode: " + err);
  if (auto half = CheckAccount(c); !half) return half;
  if (!IsSetUp(c)) return lib::Fail("the file holds no administrator account");
  if (c.HttpListen.empty()) return lib::Fail("HttpListen is empty");
  return {};
}

}  // namespace

void DropSecondFactor(Config& c) {
  c.TotpSecret.clear();
  c.TotpLastStep.clear();
  c.TotpRecovery.clear();
}

namespace {

// The text to restore over current: text itself, or, when text has no
// second factor and current has one, text's record with current's second
// factor.
std::string WithSecondFactorOf(std::string_view text, const std::string& current, Restored& outcome) {
  std::string err;
  Config was = Decode(current, &err);
  if (!err.empty() || was.TotpSecret.empty()) return std::string(text);
  Config next = Decode(text, &err);  // checked before: it decodes
  if (!next.TotpSecret.empty()) return std::string(text);
  next.TotpSecret = was.TotpSecret;
  next.TotpLastStep = was.TotpLastStep;
  next.TotpRecovery = was.TotpRecovery;
  outcome.keptSecondFactor = true;
  return Encode(next);
}

}  // namespace

lib::Result<Restored> RestoreConfig(std::string_view text) {
  if (auto ok = CheckWholeFile(text); !ok) return lib::Fail(ok.error());
  FileTurn turn;
  auto current = lib::fs::ReadRegularFile(ConfigFile, kMaxConfigBytes);
  if (!current && !current.error().missing) return lib::Fail(ConfigFile + ": " + current.error().reason);
  Restored outcome;
  std::string restored(text);
  if (current) {
    if (auto kept = lib::fs::ReplaceFile(PreviousPath(), *current, 0600); !kept) return lib::Fail(kept.error());
    restored = WithSecondFactorOf(text, *current, outcome);
  }
  if (restored.size() > kMaxConfigBytes) return lib::Fail("the file would be larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB");
  if (auto saved = lib::fs::ReplaceFile(ConfigFile, restored, 0600); !saved) return Logged(saved.error().reason);
  return outcome;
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
