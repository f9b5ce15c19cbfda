// The certificate and key the HTTPS console serves, and their files beside the
// configuration file: the pair the console makes itself (tarnvel-https.crt,
// tarnvel-https.key, mode 0600), made at first use and made again when the
// names it must carry change, and the administrator's own pair
// (tarnvel-https-own.crt, tarnvel-https-own.key), which is used instead
// whenever it is there and is never written.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/tools/tls_cert.h"

namespace tools {

// The files, in the folder of config::ConfigFile.
std::string MadeCertPath();
std::string MadeKeyPath();
std::string OwnCertPath();
std::string OwnKeyPath();

// The names a made certificate carries: every address in addresses, the host
// name and "<first label>.local", and the host part of publicName (the
// server's public name or address; a port is stripped), in the form of
// CanonicalNames.
std::vector<std::string> CertNamesOf(const std::string& hostName, const std::vector<std::string>& addresses,
                                     const std::string& publicName);
// The same for this host now, with the public name of the stored configuration.
std::vector<std::string> HostCertNames();

// A pair ready to serve.
struct ServedPair {
  CertPair pair;
  std::string fingerprint;  // as CertFingerprint gives it
  bool own = false;         // the administrator's
  bool made = false;        // made by this call (and stored)
};

// The administrator's pair: nullopt when neither file is there; an error
// naming the files and why when only one is there, either does not parse or
// the key is not the certificate's.
std::optional<std::expected<ServedPair, std::string>> OwnPair();

// The made pair for names: the stored one when both files parse, belong
// together, are unexpired and the certificate names exactly names; else a new
// one, stored (the key first, 0600; then the certificate), each through a
// temporary file and a rename.
std::expected<ServedPair, std::string> MadePair(const std::vector<std::string>& names);

}  // namespace tools
