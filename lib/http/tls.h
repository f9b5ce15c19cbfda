// HTTPS for the HTTP server: the certificate and key in use (swapped at run
// time without dropping a connection), the listener that serves over TLS with
// the plain server's deadlines and caps (the handshake included), and the
// middleware that sends plain-HTTP clients to the HTTPS port. TLS 1.2 and 1.3
// only, ECDHE with AES-GCM or ChaCha20-Poly1305, groups X25519, P-256 and
// P-384, no compression or renegotiation, sessions resumed from a cache.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "lib/http/message.h"
#include "lib/http/server.h"

namespace boost::asio::ssl {
class context;
}

namespace lib::http {

namespace detail {
struct Bound;
}

// The certificate and key that new handshakes use. Thread-safe: Use swaps in
// a new pair while connections already open keep the one they began with.
class TlsCredentials {
 public:
  // Takes a PEM certificate (the server's first, then any intermediates)
  // and its PEM private key (never one under a passphrase), read as
  // lib::x509::ReadPair reads them: in use from now on, or why not (its
  // reasons, or the TLS library's), and the pair in use before stays in use.
  lib::Result<void> Use(std::string_view certPem, std::string_view keyPem);
  // Whether a pair is in use.
  bool Ready() const;
  // The SHA-256 fingerprint of the certificate in use, as
  // lib::x509::Fingerprint gives it; "" when none.
  std::string Fingerprint() const;
  // The context for a new handshake; null when no pair is in use.
  std::shared_ptr<boost::asio::ssl::context> Context() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::string fingerprint_;
};

// ListenAndServe over TLS with the pair creds holds at each handshake:
// same address form, options and error texts. Requests arrive marked tls.
// A handshake counts as a request's header: it must begin by the first-byte
// deadline and end by the header deadline, and its connection holds a slot.
// With no pair in use, a connection is closed without a word.
std::string ListenAndServeTls(std::string_view dest, Handler handler,
                              std::shared_ptr<TlsCredentials> creds, ServerOptions options = {});

// The same in two steps, so that a caller knows at once whether the address
// can be listened on (the port may be another program's): the socket bound
// and listening, or why not ("listen tcp 0.0.0.0:8443: bind: address already
// in use"); then served, on the caller's thread, until accepting fails.
class BoundSocket {
 public:
  BoundSocket(BoundSocket&&) noexcept;
  BoundSocket& operator=(BoundSocket&&) noexcept;
  ~BoundSocket();

 private:
  friend std::expected<BoundSocket, std::string> BindTcp(std::string_view dest);
  friend std::string ServeTls(BoundSocket socket, Handler handler, std::shared_ptr<TlsCredentials> creds,
                              ServerOptions options);
  explicit BoundSocket(std::unique_ptr<detail::Bound> bound);
  std::unique_ptr<detail::Bound> bound_;
};
std::expected<BoundSocket, std::string> BindTcp(std::string_view dest);
std::string ServeTls(BoundSocket socket, Handler handler, std::shared_ptr<TlsCredentials> creds,
                     ServerOptions options = {});

// The HTTPS port to send plain-HTTP clients to; 0 serves them as they are
// (HTTPS off). Asked at every request, so it may change at run time.
using HttpsPort = std::function<uint16_t()>;

// next behind a redirect to HTTPS for requests that came in plain: "302
// Found" for GET and HEAD, "307 Temporary Redirect" for others (the method
// and body kept), both temporary so that a browser forgets them when HTTPS
// is turned off. The Location is https://, the request's Host name (never a
// name taken from the target), the port, and the target's path and query.
// Requests over TLS, from a loopback address, or while the port is 0 go to
// next. A request without a usable Host is answered "400 Bad Request".
// Goes behind KnownHostOnly, which decides which names are this server's.
Handler RedirectToHttps(HttpsPort port, Handler next);
Handler RedirectToHttps(uint16_t port, Handler next);

// The port of a listen address ("host:port", ":8443", "[::1]:8443"); 0 when
// it has none that parses.
uint16_t ListenPort(std::string_view dest);

}  // namespace lib::http
