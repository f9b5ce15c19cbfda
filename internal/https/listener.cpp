#include "internal/https/listener.h"

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "internal/https/cert_files.h"
#include "lib/http/tls.h"
#include "lib/log/log.h"

namespace https {
namespace {

// The one HTTPS listener of the process and what it serves.
struct Listener {
  std::mutex mu;
  std::shared_ptr<lib::http::TlsCredentials> creds;  // set while the listener runs
  bool listening = false;
  std::string listen;
  std::string fingerprint;
  bool own = false;
  std::string failure;  // why none runs, after a start that failed or a listener that ended
};

Listener& TheListener() {
  static Listener* l = new Listener;  // used by threads until the process ends
  return *l;
}

std::string Names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The pair to serve now: the administrator's when it is good, else the made
// one. While a pair is served, a refused own pair keeps it (nullopt); at the
// start the made one is served instead. Every outcome is logged.
std::optional<ServedPair> PickPair(bool serving) {
  if (auto own = OwnPair()) {
    if (*own) return std::move(**own);
    lib::log::Print("HTTPS certificate refused: " + own->error().reason +
                    (serving ? "; the certificate served before stays" : "; serving the one Tarnvel makes"));
    if (serving) return std::nullopt;
  }
  CertNameSet names = HostCertNames();
  auto made = MadePair(names);
  if (!made) {
    lib::log::Print("HTTPS certificate: " + made.error().reason);
    return std::nullopt;
  }
  if (made->made) lib::log::Print("Made a new HTTPS certificate for " + Names(names.made));
  return std::move(*made);
}

std::string Source(const ServedPair& p) {
  return p.own ? OwnCertPath() + " (the administrator's)" : MadeCertPath();
}

// Hands the pair to the listener for new connections; l.mu held.
bool Serve(Listener& l, const ServedPair& p) {
  if (auto used = l.creds->Use(p.pair.certPem, p.pair.keyPem); !used) {
    lib::log::Print("HTTPS certificate refused: " + Source(p) + ": " + used.error().reason +
                    "; the certificate served before stays");
    return false;
  }
  l.fingerprint = p.fingerprint;
  l.own = p.own;
  lib::log::Print("HTTPS certificate fingerprint (SHA-256): " + p.fingerprint + " of " + Source(p));
  return true;
}

// Serves until accepting fails; then none runs, and a start may try again.
void RunListener(std::string dest, lib::http::BoundSocket socket, lib::http::Handler handler,
                 lib::http::ServerOptions options, std::shared_ptr<lib::http::TlsCredentials> creds) {
  std::string err = lib::http::ServeTls(std::move(socket), std::move(handler), std::move(creds),
                                        std::move(options));
  lib::log::Print("HTTPS server on " + dest + ": " + err);
  Listener& l = TheListener();
  std::lock_guard lock(l.mu);
  l.listening = false;
  l.creds.reset();
  l.failure = err;
}

// A start that failed: kept for the pages; l.mu held.
std::string Failed(Listener& l, const std::string& dest, const std::string& why) {
  l.creds.reset();
  l.failure = why;
  return "HTTPS not started on " + dest + ": " + why;
}

}  // namespace

uint16_t HttpsRedirectPort() {
  uint16_t port = 0;
  {
    Listener& l = TheListener();
    std::lock_guard lock(l.mu);
    if (!l.listening) return 0;
    port = lib::http::ListenPort(l.listen);
  }
  auto listen = config::ReadHttpsListen();
  return listen && !listen->empty() ? port : 0;
}

std::string DefaultHttpsListen(std::string_view httpListen) {
  size_t colon = httpListen.rfind(':');
  size_t bracket = httpListen.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return std::string(httpListen) + ":" + kDefaultHttpsPort;
  }
  return std::string(httpListen.substr(0, colon + 1)) + kDefaultHttpsPort;
}

HttpsState GetHttpsState() {
  Listener& l = TheListener();
  std::lock_guard lock(l.mu);
  if (!l.listening) return HttpsState{false, l.listen, {}, false, l.failure};
  return HttpsState{true, l.listen, l.fingerprint, l.own, {}};
}

std::string StartHttps(const std::string& dest, lib::http::Handler handler, lib::http::ServerOptions options) {
  Listener& l = TheListener();
  std::lock_guard lock(l.mu);
  if (l.listening) return {};
  l.listen = dest;
  std::optional<ServedPair> pair = PickPair(false);
  if (!pair) return Failed(l, dest, "no certificate to serve (see the log)");
  l.creds = std::make_shared<lib::http::TlsCredentials>();
  if (!Serve(l, *pair)) return Failed(l, dest, "the certificate was refused (see the log)");
  auto socket = lib::http::BindTcp(dest);
  if (!socket) return Failed(l, dest, socket.error());
  lib::log::Print("Start https server on " + dest);
  try {
    std::thread(RunListener, dest, std::move(*socket), std::move(handler), std::move(options), l.creds).detach();
  } catch (const std::system_error& e) {
    return Failed(l, dest, e.what());
  }
  l.listening = true;
  l.failure.clear();
  return {};
}

void ReloadHttpsPair() {
  Listener& l = TheListener();
  std::lock_guard lock(l.mu);
  if (!l.creds) return lib::log::Print("Hang-up: HTTPS is off, no certificate to reload");
  std::optional<ServedPair> pair = PickPair(true);
  if (!pair) return;
  if (pair->fingerprint == l.fingerprint) {
    return lib::log::Print("Hang-up: the HTTPS certificate is unchanged (" + pair->fingerprint + ")");
  }
  if (Serve(l, *pair)) lib::log::Print("Hang-up: HTTPS certificate reloaded from " + Source(*pair));
}

}  // namespace https
