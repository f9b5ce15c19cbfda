#include "internal/tools/tls_pair.h"

#include <mutex>

#include "config/config.h"
#include "config/settings.h"
#include "internal/tools/host_probes.h"
#include "lib/fs/file.h"
#include "lib/http/host.h"
#include "lib/log/log.h"

namespace tools {
namespace {

// A PEM certificate chain or key is a few KiB; a larger file is none.
constexpr size_t kMaxPemBytes = 64 * 1024;

std::string Beside(const char* name) {
  return lib::fs::Folder(config::ConfigFile) + "/" + name;
}

// The host part of a public name or address: "vpn.example.com:51820" and
// "[2001:db8::1]:51820" lose their port; a bare IPv6 address stays whole.
std::string PublicHost(const std::string& publicName) {
  if (!CanonicalNames({publicName}).empty()) return publicName;
  return lib::http::HostName(publicName).value_or("");
}

// The file's text; empty with *missing set when there is nothing at path.
std::expected<std::string, std::string> ReadPem(const std::string& path, bool* missing) {
  auto text = lib::fs::ReadRegularFile(path, kMaxPemBytes);
  if (text) return std::move(*text);
  *missing = text.error().missing;
  return std::unexpected(path + ": " + text.error().reason);
}

ServedPair Served(CertPair pair, bool own, bool made) {
  std::string fingerprint = CertFingerprint(pair.certPem);
  return ServedPair{std::move(pair), std::move(fingerprint), own, made};
}

// The stored made pair when it can still be served for names.
std::optional<CertPair> StoredPair(const std::vector<std::string>& names) {
  bool missing = false;
  auto cert = ReadPem(MadeCertPath(), &missing);
  auto key = ReadPem(MadeKeyPath(), &missing);
  if (!cert || !key) return std::nullopt;
  CertPair pair{std::move(*cert), std::move(*key)};
  if (!CheckCertPair(pair).empty() || CertExpired(pair.certPem) || CertNames(pair.certPem) != names) {
    return std::nullopt;
  }
  return pair;
}

std::string StorePair(const CertPair& pair) {
  // An interrupted earlier write may have left a copy of a key behind.
  (void)lib::fs::RemoveLeftoverTemps(MadeKeyPath());
  (void)lib::fs::RemoveLeftoverTemps(MadeCertPath());
  if (std::string err = lib::fs::ReplaceFile(MadeKeyPath(), pair.keyPem, 0600); !err.empty()) return err;
  return lib::fs::ReplaceFile(MadeCertPath(), pair.certPem, 0644);
}

}  // namespace

std::string MadeCertPath() { return Beside("tarnvel-https.crt"); }
std::string MadeKeyPath() { return Beside("tarnvel-https.key"); }
std::string OwnCertPath() { return Beside("tarnvel-https-own.crt"); }
std::string OwnKeyPath() { return Beside("tarnvel-https-own.key"); }

std::vector<std::string> CertNamesOf(const std::string& hostName, const std::vector<std::string>& addresses,
                                     const std::string& publicName) {
  std::vector<std::string> names = addresses;
  if (!hostName.empty()) {
    names.push_back(hostName);
    names.push_back(hostName.substr(0, hostName.find('.')) + ".local");
  }
  if (std::string host = PublicHost(publicName); !host.empty()) names.push_back(host);
  return CanonicalNames(names);
}

std::vector<std::string> HostCertNames() {
  auto c = config::ReadConfig();
  return CertNamesOf(GetHostName(), GetOwnAddresses(), c ? c->WgSelf.FQDN : std::string());
}

std::optional<std::expected<ServedPair, std::string>> OwnPair() {
  bool certMissing = false;
  bool keyMissing = false;
  auto cert = ReadPem(OwnCertPath(), &certMissing);
  auto key = ReadPem(OwnKeyPath(), &keyMissing);
  if (certMissing && keyMissing) return std::nullopt;
  std::string files = OwnCertPath() + " and " + OwnKeyPath();
  if (!cert) return std::unexpected(files + ": " + cert.error());
  if (!key) return std::unexpected(files + ": " + key.error());
  CertPair pair{std::move(*cert), std::move(*key)};
  if (std::string why = CheckCertPair(pair); !why.empty()) return std::unexpected(files + ": " + why);
  return Served(std::move(pair), true, false);
}

std::expected<ServedPair, std::string> MadePair(const std::vector<std::string>& names) {
  // One maker at a time: a reload and the listener's start never write over each other.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::vector<std::string> wanted = CanonicalNames(names);
  if (auto stored = StoredPair(wanted)) return Served(std::move(*stored), false, false);
  auto made = MakeSelfSignedCert(names, GetHostName());
  if (!made) return std::unexpected("make the HTTPS certificate: " + made.error());
  if (std::string err = StorePair(*made); !err.empty()) return std::unexpected(err);
  return Served(std::move(*made), false, true);
}

}  // namespace tools
