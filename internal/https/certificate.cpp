/*
 * Makes self-signed server certificates, reads back the names and expiry of existing ones, and
 * checks that a certificate and key belong together, all on PEM text through OpenSSL.
 * MakeSelfSignedCert fills the fields, adds the extensions, signs and only then writes the PEM
 * texts, and later steps depend on earlier ones. CanonicalNames is applied both to names going
 * into a certificate and to those CertNames reads out, so the two lists are sorted, free of
 * repeats and directly comparable. Failures of OpenSSL calls while making a certificate go through
 * Failed, which also empties the thread's error queue.
 */
#include "internal/https/certificate.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "internal/net/address_pool.h"
#include "lib/http/host.h"
#include "lib/text/text.h"
#include "lib/x509/x509.h"

namespace https {
namespace {

// Turns an OpenSSL free function into a deleter type. The function is part of the type, so the
// unique_ptr aliases below store no function pointer and cannot be paired with the wrong one.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using lib::x509::CertPtr;
using lib::x509::KeyPtr;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Ten times 365 days plus two leap days: 3650 + 2 = 3652.
constexpr auto kValidFor = std::chrono::days(3652);  // ten years
constexpr auto kValidBefore = std::chrono::hours(1);  // a board's clock may lag a little

// "step: the library's reason"; the library's error queue is left empty.
lib::Error Failed(std::string_view step) {
  // Takes the oldest queued error, usually nearest to the cause. The rest is cleared so that a
  // later failure is not reported with this one's reason. A code of 0 means the library queued
  // nothing, and the step stands alone.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return lib::Error{std::string(step)};
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return lib::Error{fmt::format("{}: {}", step, reason)};
}

// data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
std::string MemoryText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// A host name lower-cased without its trailing dot; empty when text is none.
std::string CanonicalHostName(std::string_view text) {
  // "LocalHost." becomes "localhost", so both spellings end up as one entry in CanonicalNames.
  std::string name = lib::text::LowerASCII(std::string(text));
  if (!name.empty() && name.back() == '.') name.pop_back();
  return lib::http::IsHostName(name) ? name : std::string();
}

// The address reading comes first; only text that is no IP address is tried as a host name. Empty
// when it is neither.
std::string CanonicalName(std::string_view text) {
  std::string address = net::CanonicalAddress(text);
  return address.empty() ? CanonicalHostName(text) : address;
}

// "YYYYMMDDHHMMSSZ" of t; the library picks UTCTime or GeneralizedTime.
std::string AsnTimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Fractions of a second are dropped, and each field is padded with zeros: 5:06:07.9 is written
  // as "050607".
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(t - day)};
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

bool SetValidity(X509* cert) {
  auto now = std::chrono::system_clock::now();
  // This variant stores years up to 2049 as UTCTime, as RFC 5280 requires of certificates, where
  // the plain ASN1_TIME_set_string would keep the four-digit form.
  return ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), AsnTimeText(now - kValidBefore).c_str()) == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), AsnTimeText(now + kValidFor).c_str()) == 1;
}

// 16 random bytes, positive and never zero.
bool SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit keeps the number positive without an extra leading byte, and setting the
  // lowest bit keeps this first byte from being zero, so the length stays at 16 bytes. A random
  // 0x80 becomes 0x01, and 0xFE becomes 0x7F.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x01);
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  // Writes into the certificate's own serial field; the returned pointer is that field and must
  // not be freed.
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool SetSubject(X509* cert, std::string_view commonName) {
  X509_NAME* name = X509_get_subject_name(cert);
  // X.509 limits a common name to 64 characters, and OpenSSL refuses a longer one.
  std::string cn(commonName.empty() ? "Tarnvel" : commonName.substr(0, 64));
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 -1, -1, 0) != 1) {
    return false;
  }
  // Issuer equal to subject is what marks the certificate as self-issued, so this must follow the
  // CN entry.
  return X509_set_issuer_name(cert, name) == 1;
}

// One subject alternative name: an IP address for an IP literal, else a DNS name.
GENERAL_NAME* NewAltName(const std::string& name) {
  GENERAL_NAME* one = GENERAL_NAME_new();
  if (!one) return nullptr;
  // Clients compare an IP address only with entries of the IP type, so one stored as a DNS name
  // would not match. The set0 calls hand the value over to one; until then it has to be freed
  // separately, as on the failure path for dns. The caller owns the returned name.
  if (!net::CanonicalAddress(name).empty()) {
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
      GENERAL_NAME_set0_value(one, GEN_IPADD, ip);
      return one;
    }
  } else if (ASN1_IA5STRING* dns = ASN1_IA5STRING_new()) {
    if (ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) == 1) {
      GENERAL_NAME_set0_value(one, GEN_DNS, dns);
      return one;
    }
    ASN1_IA5STRING_free(dns);
  }
  GENERAL_NAME_free(one);
  return nullptr;
}

bool AddAltNames(X509* cert, const std::vector<std::string>& names) {
  // An empty list adds no extension at all, because the standard does not allow one without names.
  if (names.empty()) return true;
  NamesPtr list(GENERAL_NAMES_new());
  if (!list) return false;
  for (const std::string& name : names) {
    GENERAL_NAME* one = NewAltName(name);
    // A successful push makes the list the owner. When it fails, one still belongs to this
    // function and is freed here; freeing null does nothing.
    if (!one || sk_GENERAL_NAME_push(list.get(), one) <= 0) {
      GENERAL_NAME_free(one);
      return false;
    }
  }
  // Encodes the list into the certificate, so list is still freed here.
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  // X509_add_ext stores a copy, which leaves ext to its own deleter; -1 appends at the end.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Needs the public key to be set already: the "hash" key identifier is computed from it. The
// certificate stands as both issuer and subject in ctx, since it signs itself.
bool AddLeafExtensions(X509* cert) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  return AddExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert, &ctx, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert, &ctx, NID_subject_key_identifier, "hash");
}

lib::Result<CertPair> WritePems(X509* cert, EVP_PKEY* key) {
  Bio certBio(BIO_new(BIO_s_mem()));
  Bio keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return lib::Fail(Failed("write the certificate"));
  }
  return CertPair{MemoryText(certBio.get()), MemoryText(keyBio.get())};
}

}  // namespace

std::vector<std::string> CanonicalNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    // Entries that are neither address nor host name are left out without an error, so callers may
    // pass empty strings. {"localhost", "", "LOCALHOST."} gives {"localhost"}.
    if (std::string c = CanonicalName(name); !c.empty()) out.push_back(std::move(c));
  }
  // unique removes only neighbouring repeats, hence the sort first. Callers also rely on the
  // order: NamesAll runs std::includes on these lists.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

lib::Result<CertPair> MakeSelfSignedCert(const std::vector<std::string>& names, std::string_view commonName,
                                         std::string_view keyPem) {
  // A given key that parses is kept, so a renewed certificate has the same public key. An empty or
  // unreadable one leads to a new P-256 key instead of an error.
  KeyPtr key = keyPem.empty() ? nullptr : lib::x509::ReadPrivateKey(keyPem);
  if (!key) key.reset(EVP_EC_gen("P-256"));
  if (!key) return lib::Fail(Failed("make the key"));
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !SetRandomSerial(cert.get()) ||
      !SetValidity(cert.get()) || !SetSubject(cert.get(), commonName) ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return lib::Fail(Failed("fill the certificate"));
  }
  if (!AddLeafExtensions(cert.get()) || !AddAltNames(cert.get(), CanonicalNames(names))) {
    return lib::Fail(Failed("add the certificate's extensions"));
  }
  // The signature covers all fields and extensions, so nothing may be changed after this.
  // X509_sign returns the signature's size, so success is any positive value, not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return lib::Fail(Failed("sign the certificate"));
  return WritePems(cert.get(), key.get());
}

// Expiry is not part of this check; Servable asks CertExpired separately.
lib::Result<void> CheckCertPair(const CertPair& pair) {
  auto read = lib::x509::ReadPair(pair.certPem, pair.keyPem);
  if (!read) return lib::Fail(read.error());
  return {};
}

// nullopt means the certificate could not be read; an empty list means it was read but holds no
// usable names.
std::optional<std::vector<std::string>> CertNames(std::string_view certPem) {
  CertPtr cert = lib::x509::ReadCertificate(certPem);
  if (!cert) return std::nullopt;
  NamesPtr list(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  // A missing or undecodable extension leaves list null and counts as no names; the queue is
  // cleared so that a later Failed does not report it.
  ERR_clear_error();
  std::vector<std::string> names;
  for (int i = 0; list && i < sk_GENERAL_NAME_num(list.get()); ++i) {
    const GENERAL_NAME* one = sk_GENERAL_NAME_value(list.get(), i);
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(one, &type));
    const unsigned char* data = ASN1_STRING_get0_data(value);
    int size = ASN1_STRING_length(value);
    if (type == GEN_DNS) names.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    // An IP entry holds raw bytes: 4 for IPv4, 16 for IPv6. Other sizes and other kinds of names
    // are skipped.
    if (type != GEN_IPADD || (size != 4 && size != 16)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(size == 4 ? AF_INET : AF_INET6, data, text, sizeof text)) names.emplace_back(text);
  }
  return CanonicalNames(names);
}

bool CertExpired(std::string_view certPem) {
  CertPtr cert = lib::x509::ReadCertificate(certPem);
  // A certificate that cannot be read counts as expired. The comparison gives -1 for a time now or
  // past and 0 for a date it cannot read, so <= 0 treats both as expired. The start date is not
  // looked at.
  return !cert || X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0;
}

}  // namespace https
