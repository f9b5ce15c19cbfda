#include "internal/https/cert_files.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <mutex>

#include "config/config.h"
#include "config/settings.h"
#include "internal/host/probes.h"
#include "lib/fs/file.h"
#include "lib/http/host.h"
#include "lib/log/log.h"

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

// Whether every name of wanted is in have (both sorted, as CanonicalNames gives them).
bool NamesAll(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  return std::includes(have.begin(), have.end(), wanted.begin(), wanted.end());
}

// The stored made pair, as far as its files read (empty texts otherwise).
CertPair StoredFiles() {
  bool missing = false;
  auto cert = ReadPem(MadeCertPath(), &missing);
  auto key = ReadPem(MadeKeyPath(), &missing);
  return CertPair{cert.value_or(""), key.value_or("")};
}

// Whether the stored pair can still be served for names.
bool Servable(const CertPair& stored, const CertNameSet& names) {
  if (!CheckCertPair(stored).empty() || CertExpired(stored.certPem)) return false;
  auto have = CertNames(stored.certPem);
  return have && NamesAll(*have, names.required);
}

std::string StorePair(const CertPair& pair, const std::string& storedKey) {
  // An interrupted earlier write may have left a copy of a key behind.
  (void)lib::fs::RemoveLeftoverTemps(MadeKeyPath());
  (void)lib::fs::RemoveLeftoverTemps(MadeCertPath());
  if (pair.keyPem != storedKey) {
    if (auto saved = lib::fs::ReplaceFile(MadeKeyPath(), pair.keyPem, 0600); !saved) return saved.error().reason;
  }
  auto saved = lib::fs::ReplaceFile(MadeCertPath(), pair.certPem, 0644);
  return saved ? std::string() : saved.error().reason;
}

// The host part of a listen address when it names one address or name; empty
// for every address ("0.0.0.0:8000", "[::]:8000", ":8000").
std::string ListenHost(const std::string& listen) {
  std::string host = lib::http::HostName(listen).value_or("");
  std::vector<std::string> one = CanonicalNames({host});
  if (one.empty() || one[0] == "0.0.0.0" || one[0] == "::") return {};
  return one[0];
}

bool IsLinkLocal(const std::string& address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return false;
  if (a.is_v6()) return a.to_v6().is_link_local();
  return (a.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254.0.0/16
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
    required.push_back(hostName.substr(0, hostName.find('.')) + ".local");
  }
  required.push_back(PublicHost(c.WgSelf.FQDN));
  required.push_back(c.WgSelf.Address.substr(0, c.WgSelf.Address.find('/')));
  required.push_back(ListenHost(c.HttpListen));
  required.push_back(ListenHost(c.HttpsListen));
  std::vector<std::string> made = required;
  for (const std::string& a : addresses) {
    if (!IsLinkLocal(a)) made.push_back(a);
  }
  return CertNameSet{CanonicalNames(required), CanonicalNames(made)};
}

CertNameSet HostCertNames() {
  auto c = config::ReadConfig();
  return CertNamesOf(host::GetHostName(), host::GetOwnAddresses(), c ? *c : config::Config{});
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

std::expected<ServedPair, std::string> MadePair(const CertNameSet& names) {
  // One maker at a time: a reload and the listener's start never write over each other.
  static std::mutex mu;
  std::lock_guard lock(mu);
  CertPair stored = StoredFiles();
  if (Servable(stored, names)) return Served(std::move(stored), false, false);
  // The key stays, so a browser that pinned it, or the fingerprint an
  // administrator wrote down, changes only with the certificate's names.
  auto made = MakeSelfSignedCert(names.made, host::GetHostName(), stored.keyPem);
  if (!made) return std::unexpected("make the HTTPS certificate: " + made.error());
  if (std::string err = StorePair(*made, stored.keyPem); !err.empty()) return std::unexpected(err);
  return Served(std::move(*made), false, true);
}

}  // namespace https
