// The HTTPS console beside the plain one: the listener's own thread (started
// at start-up when HttpsListen is set, or when the server page turns HTTPS on,
// and kept until the process ends; started again by the switch after it
// failed to bind or stopped), the certificate it serves (chosen through
// cert_files.h, reloaded on SIGHUP without dropping connections), the
// port plain HTTP is sent to while HTTPS is on, and what the pages show of it.
// Server state, not a page: the handler and the limits come from the caller.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "lib/http/message.h"
#include "lib/http/server.h"

namespace https {

// The port HTTPS takes when the server page turns it on.
inline constexpr char kDefaultHttpsPort[] = "8443";

// The HTTPS address that goes with httpListen: the same host with the default
// port ("0.0.0.0:8000" gives "0.0.0.0:8443", "[::1]:80" gives "[::1]:8443",
// ":8000" gives ":8443").
std::string DefaultHttpsListen(std::string_view httpListen);

// What the pages show: whether the listener runs, where, and the SHA-256
// fingerprint of the certificate it serves now (empty while none runs); while
// none runs, why the last start failed or the listener ended.
struct HttpsState {
  bool listening = false;
  std::string listen;
  std::string fingerprint;
  bool own = false;  // the administrator's own certificate
  std::string failure;
};
HttpsState GetHttpsState();

// Starts the HTTPS listener on dest with handler and the server's limits in
// options, in a thread of its own, unless one already runs (a call then
// changes nothing). OpenSSL is loaded, the certificate chosen and the address
// bound before it returns, so a port in use is known at once; a failed start,
// or a listener that stops accepting, leaves none running, with the reason
// kept for the pages, and a later call tries again. The reason comes back
// for the caller to log ("HTTPS not started on 127.0.0.1:8443: listen tcp
// ...").
lib::Result<void> StartHttps(const std::string& dest, lib::http::Handler handler,
                             lib::http::ServerOptions options);

// Chooses the certificate again (the administrator's pair changed, or the
// host's names did) and hands it to the running listener for new
// connections; a refused pair leaves the served one in place. Logged.
void ReloadHttpsPair();

// The port plain HTTP is sent to: the running listener's while the stored
// configuration has HttpsListen; 0 (no redirect) otherwise.
uint16_t HttpsRedirectPort();

}  // namespace https
