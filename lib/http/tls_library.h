// OpenSSL loaded on first use, not at start: a console with HTTPS off never
// maps libssl and libcrypto (whose relocation alone costs about 1.7 MiB of
// resident memory). The program calls OpenSSL as usual; in a build linked
// with --as-needed these calls land on stand-ins that load the library once
// and pass each call on, so the program no longer needs it at start.
#pragma once
#include "lib/error/error.h"

namespace lib::http {

// Loads OpenSSL if it is not loaded yet; why not ("libssl.so.3: cannot open
// shared object file"). Call it before the first TLS work, so that a missing
// library is a refused start rather than a stopped process.
lib::Result<void> LoadTlsLibrary();

}  // namespace lib::http
