#include "internal/https/cert_files.h"

#include <algorithm>
#include <mutex>

#include "config/config.h"
#include "config/settings.h"
#include "internal/host/probes.h"
#include "internal/net/address_pool.h"
#include "lib/fs/file.h"
#include "lib/http/host.h"
#include "lib/log/log.h"
#include "lib/x509/x509.h"

namespace https {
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

// The file's text, or why not, with *missing set when there is nothing at path.
lib::Result<std::string> ReadPem(const std::string& path, bool* missing) {
  auto text = lib::fs::ReadRegularFile(path, kMaxPemBytes);
  if (text) return std::move(*text);
  *missing = text.error().missing;
  return lib::Fail(path + ": " + text.error().reason);
}

ServedPair Served(CertPair pair, bool own, bool made) {
  std::string fingerprint = lib::x509::Fingerprint(pair.certPem);
  return ServedPair{std::move(pair), std::move(fingerprint), own, made};
}

// Whether every name of wanted is in have (both sorted, as CanonicalNames gives them).
bool NamesAll(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  return std::includes(have.begin(), have.end(), wanted.begin(), wanted.end());
}

// The stored made pair, as far as its files read (empty texts otherwise).
CertPair ReadStoredPair() {
  bool missing = false;
  auto cert = ReadPem(MadeCertPath(), &missing);
  auto key = ReadPem(MadeKeyPath(), &missing);
  return CertPair{cert.value_or(""), key.value_or("")};
}

// Whether the stored pair can still be served for names.
bool Servable(const CertPair& stored, const CertNameSet& names) {
  if (!CheckCertPair(stored) || CertExpired(stored.certPem)) return false;
  auto have = CertNames(stored.certPem);
  return have && NamesAll(*have, names.required);
}

lib::Result<void> StorePair(const CertPair& pair, const std::string& storedKey) {
  // An interrupted earlier write may have left a copy of a key behind.
  (void)lib::fs::RemoveLeftoverTemps(MadeKeyPath());
  (void)lib::fs::RemoveLeftoverTemps(MadeCertPath());
  if (pair.keyPem != storedKey) {
    if (auto saved = lib::fs::ReplaceFile(MadeKeyPath(), pair.keyPem, 0600); !saved) return saved;
  }
  return lib::fs::ReplaceFile(MadeCertPath(), pair.certPem, 0644);
}

// The host part of a listen address when it names one address or name; empty
// for every address ("0.0.0.0:8000", "[::]:8000", ":8000").
std::string ListenHost(const std::string& listen) {
  std::string host = lib::http::HostName(listen).value_or("");
  std::vector<std::string> one = CanonicalNames({host});
  if (one.empty() || one[0] == "0.0.0.0" || one[0] == "::") return {};
  return one[0];
}

}  // namespace

std::string MadeCertPath() { return Beside("tarnvel-https.crt"); }
std::string MadeKeyPath() { return Beside("tarnvel-https.key"); }
std::string OwnCertPath() { return Beside("tarnvel-https-own.crt"); }
std::string OwnKeyPath() { return Beside("tarnvel-https-own.key"); }

CertNameSet CertNamesOf(const std::string& hostName, const std::vector<std::string>& addresses,
                        const config::Config& c) {
  std::vector<std::string> required = {"localhost", "127.0.0.1", "::1"};
  if (!hostName.empty()) {
    required.push_back(hostName);
    required.push_back(lib::http::LocalLinkName(hostName));
  }
  required.push_back(PublicHost(c.WgSelf.FQDN));
  for (std::string& own : net::AddressesOf(c.WgSelf.Address)) required.push_back(std::move(own));
  required.push_back(ListenHost(c.HttpListen));
  required.push_back(ListenHost(c.HttpsListen));
  std::vector<std::string> made = required;
  for (const std::string& a : addresses) {
    if (!net::IsLinkLocal(a)) made.push_back(a);
  }
  return CertNameSet{CanonicalNames(required), CanonicalNames(made)};
}

CertNameSet HostCertNames() {
  auto c = config::ReadConfig();
  auto none = std::make_shared<const config::Config>();
  return CertNamesOf(host::GetHostName(), host::GetOwnAddresses(), *c.value_or(none));
}

std::optional<lib::Result<ServedPair>> OwnPair() {
  bool certMissing = false;
  bool keyMissing = false;
  auto cert = ReadPem(OwnCertPath(), &certMissing);
  auto key = ReadPem(OwnKeyPath(), &keyMissing);
  if (certMissing && keyMissing) return std::nullopt;
  std::string files = OwnCertPath() + " and " + OwnKeyPath();
  if (!cert) return lib::Fail(cert.error().Within(files));
  if (!key) return lib::Fail(key.error().Within(files));
  CertPair pair{std::move(*cert), std::move(*key)};
  if (auto checked = CheckCertPair(pair); !checked) return lib::Fail(checked.error().Within(files));
  return Served(std::move(pair), true, false);
}

lib::Result<ServedPair> MadePair(const CertNameSet& names) {
  // One maker at a time: a reload and the listener's start never write over each other.
  static std::mutex mu;
  std::lock_guard lock(mu);
  CertPair stored = ReadStoredPair();
  if (Servable(stored, names)) return Served(std::move(stored), false, false);
  // The key stays, so a browser that pinned it, or the fingerprint an
  // administrator wrote down, changes only with the certificate's names.
  auto made = MakeSelfSignedCert(names.made, host::GetHostName(), stored.keyPem);
  if (!made) return lib::Fail(made.error().Within("make the HTTPS certificate"));
  if (auto written = StorePair(*made, stored.keyPem); !written) return lib::Fail(written.error());
  return Served(std::move(*made), false, true);
}

}  // namespace https
