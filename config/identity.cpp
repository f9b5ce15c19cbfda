/*
 * Makes what a new endpoint record needs: an identifier, an X25519 key pair and, for IPv6, a
 * private network prefix. NewWgSelf and NewWgPeer draw keys first and reach WithIdentity, and
 * through it NewID, only when that succeeded. Random bytes come from one process-wide, replaceable
 * source. Keys and networks fail when it does, while identifiers fall back to the clock. The first
 * NewID call fixes the process's identifier base, so a source set later no longer affects the
 * counter's start.
 */
#include "config/identity.h"

#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <boost/uuid/detail/md5.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "lib/text/base32.h"
#include "lib/text/base64.h"

namespace config {
namespace {

bool SystemRandom(unsigned char* out, size_t size) {
  while (size > 0) {
    // The kernel may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues until the buffer is full.
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::atomic<RandomSource> gRandom{&SystemRandom};

// A file that cannot be opened reads as empty text, which is how IdentityBase knows to fall back
// to the host name.
std::string FileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::array<unsigned char, 16> Md5(const std::string& text) {
  boost::uuids::detail::md5 h;
  h.process_bytes(text.data(), text.size());
  boost::uuids::detail::md5::digest_type d;
  h.get_digest(d);
  std::array<unsigned char, 16> out{};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(d[i] >> (24 - 8 * b));
  }
  return out;
}

// Fixed for the life of the process: machine bytes, process bytes, counter.
struct IdentityBase {
  unsigned char machine[3];
  unsigned char process[2];
  std::atomic<uint32_t> counter;

  IdentityBase() {
    std::string id = FileText("/etc/machine-id");
    if (id.empty()) {
      // Zero-filled and passed one byte short, so a truncated host name still ends in a null.
      char host[256] = {};
      ::gethostname(host, sizeof host - 1);
      id = host;
    }
    auto m = Md5(id);
    std::copy(m.begin(), m.begin() + 3, machine);
    // The process number, mixed with the control group so containers differ.
    auto cg = Md5(FileText("/proc/self/cgroup"));
    // Only the low 16 bits of the process number count: 0x1234 with digest bytes AB CD gives
    // 0xB9F9, stored as B9 F9.
    uint16_t pid = static_cast<uint16_t>(::getpid()) ^ static_cast<uint16_t>(cg[0] << 8 | cg[1]);
    process[0] = static_cast<unsigned char>(pid >> 8);
    process[1] = static_cast<unsigned char>(pid);
    // The counter only has to start somewhere unlikely to repeat: without
    // random bytes, the clock's nanoseconds do; never end the process here.
    unsigned char seed[3];
    if (!gRandom.load()(seed, sizeof seed)) {
      auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
      for (int i = 0; i < 3; ++i) seed[i] = static_cast<unsigned char>(ns >> (8 * i));
    }
    counter = static_cast<uint32_t>(seed[0] << 16 | seed[1] << 8 | seed[2]);
  }
};

IdentityBase& Base() {
  // Built once, on first use, even when several threads arrive together.
  static IdentityBase base;
  return base;
}

WgPeer WithIdentity(const KeyPair& keys) {
  WgPeer p;
  p.ID = NewID();
  p.PrivateKey = keys.PrivateKey;
  p.PublicKey = keys.PublicKey;
  p.Enabled = true;
  p.WgInterface = "wg0";
  return p;
}

}  // namespace

lib::Result<std::string> NewUniqueLocalNetwork() {
  std::array<unsigned char, 5> id{};
  if (!gRandom.load()(id.data(), id.size())) return lib::Fail("no random bytes for a unique local network");
  // In canonical text: no leading zeros, the trailing zero words as "::".
  unsigned words[3] = {0xfd00u | id[0], unsigned(id[1]) << 8 | id[2], unsigned(id[3]) << 8 | id[4]};
  // A zero middle word stays when the last one is not zero. Bytes 12 34 56 00 00 give
  // "fd12:3456::/64", and 12 00 00 78 9a give "fd12:0:789a::/64".
  int used = words[2] != 0 ? 3 : words[1] != 0 ? 2 : 1;
  std::string out;
  for (int i = 0; i < used; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "%x:", words[i]);
    out += word;
  }
  return out + ":/64";
}

void SetRandomSource(RandomSource source) { gRandom = source ? source : &SystemRandom; }

std::string NewID() {
  IdentityBase& base = Base();
  unsigned char b[12];
  uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  // The atomic increment gives concurrent callers different counts; only the low 24 bits enter the
  // identifier.
  uint32_t count = base.counter.fetch_add(1) + 1;
  // High byte first, so that identifiers compare by creation second before anything else.
  b[0] = static_cast<unsigned char>(now >> 24);
  b[1] = static_cast<unsigned char>(now >> 16);
  b[2] = static_cast<unsigned char>(now >> 8);
  b[3] = static_cast<unsigned char>(now);
  std::copy(base.machine, base.machine + 3, b + 4);
  b[7] = base.process[0];
  b[8] = base.process[1];
  b[9] = static_cast<unsigned char>(count >> 16);
  b[10] = static_cast<unsigned char>(count >> 8);
  b[11] = static_cast<unsigned char>(count);
  return lib::text::Base32(std::string_view(reinterpret_cast<const char*>(b), sizeof b),
                           lib::text::Base32Alphabet::HexLower);
}

lib::Result<KeyPair> NewKeyPair() {
  // Tried once per process, and a failure is remembered. Zero and one both mean ready, one being
  // "already initialised".
  static const bool sodiumReady = sodium_init() >= 0;
  if (!sodiumReady) return lib::Fail("cannot initialise libsodium");
  unsigned char priv[crypto_scalarmult_BYTES];
  if (!gRandom.load()(priv, sizeof priv)) {
    return lib::Fail("cannot generate a key: the random source failed");
  }
  // X25519 clamping: the low three bits and the top bit are cleared and bit 254 is set, so a last
  // byte of 0x00 becomes 0x40 and 0xFF becomes 0x7F. Done before encoding, so the stored text is
  // the clamped key.
  priv[0] &= 0xF8;
  priv[31] = (priv[31] & 0x7F) | 0x40;
  unsigned char pub[crypto_scalarmult_BYTES];
  if (crypto_scalarmult_base(pub, priv) != 0) return lib::Fail("cannot derive a public key");
  KeyPair k{lib::text::Base64(priv, sizeof priv), lib::text::Base64(pub, sizeof pub)};
  sodium_memzero(priv, sizeof priv);
  return k;
}

lib::Result<std::string> PublicKeyOf(const std::string& privateKey) {
  auto raw = lib::text::Base64Decode(privateKey);
  // The length must be checked first, because libsodium reads 32 bytes without being told the
  // size.
  if (!raw || raw->size() != crypto_scalarmult_SCALARBYTES) {
    return lib::Fail("the private key is not 32 bytes of base64");
  }
  unsigned char pub[crypto_scalarmult_BYTES];
  int rc = crypto_scalarmult_base(pub, reinterpret_cast<const unsigned char*>(raw->data()));
  // Wiped before the result is tested, so the decoded key is cleared on failure too.
  sodium_memzero(raw->data(), raw->size());
  if (rc != 0) return lib::Fail("cannot derive a public key");
  return lib::text::Base64(pub, sizeof pub);
}

lib::Result<WgPeer> NewWgSelf() {
  auto keys = NewKeyPair();
  if (!keys) return std::unexpected(keys.error());
  WgPeer p = WithIdentity(*keys);
  p.ListenPort = kDefaultListenPort;
  p.PersistentKeepalive = "0";
  return p;
}

// Unlike NewWgSelf, leaves PersistentKeepalive as WgPeer initialises it.
lib::Result<WgPeer> NewWgPeer() {
  auto keys = NewKeyPair();
  if (!keys) return std::unexpected(keys.error());
  WgPeer p = WithIdentity(*keys);
  p.ListenPort = kDefaultListenPort;
  return p;
}

}  // namespace config
