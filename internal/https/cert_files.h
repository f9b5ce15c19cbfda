// The certificate and key the HTTPS console serves, and their files beside the
// configuration file: the pair the console makes itself (tarnvel-https.crt,
// tarnvel-https.key, mode 0600), made at first use and made again, with the
// same key, only when a name the administrator chose is missing from it, and
// the administrator's own pair (tarnvel-https-own.crt, tarnvel-https-own.key),
// which is used instead whenever it is there and is never written.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/https/certificate.h"
#include "lib/error/error.h"

namespace https {

// The files, in the folder of config::ConfigFile.
std::string MadeCertPath();
std::string MadeKeyPath();
std::string OwnCertPath();
std::string OwnKeyPath();

// The names of the made certificate, in the form of CanonicalNames.
// required: the names only the administrator changes: the host's name and
// "<first label>.local", localhost and the loopback addresses, the host part
// of the server's public name (a port stripped), the server's tunnel address,
// and the hosts of HttpListen and HttpsListen when they name one address
// rather than all. A stored certificate that names all of them is kept,
// whatever else it names. made: what a certificate made now names: the
// required names and the host's addresses now, link-local ones left out.
// Those addresses come and go (DHCP, temporary IPv6 addresses, the tunnel's
// device) and never make a certificate again by themselves.
struct CertNameSet {
  std::vector<std::string> required;
  std::vector<std::string> made;
};
CertNameSet CertNamesOf(const std::string& hostName, const std::vector<std::string>& addresses,
                        const config::Config& c);
// The same for this host now and the stored configuration.
CertNameSet HostCertNames();

// A pair ready to serve.
struct ServedPair {
  CertPair pair;
  std::string fingerprint;  // as lib::x509::Fingerprint gives it
  bool own = false;         // the administrator's
  bool made = false;        // made by this call (and stored)
};

// The administrator's pair: nullopt when neither file is there; an error
// naming the files and why when only one is there, either does not parse or
// the key is not the certificate's.
std::optional<lib::Result<ServedPair>> OwnPair();

// The made pair for names: the stored one when both files parse, belong
// together, are unexpired and the certificate names every required name;
// else a new certificate for names.made, with the stored key when it parses
// (a new key otherwise), stored (a new key first, 0600; then the
// certificate), each through a temporary file and a rename.
lib::Result<ServedPair> MadePair(const CertNameSet& names);

}  // namespace https
