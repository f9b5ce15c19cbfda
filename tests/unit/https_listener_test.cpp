// The HTTPS address the server page's switch stores: the plain listener's
// host with the default port.
#include "internal/https/listener.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpsConsole, DefaultAddressIsTheListenHostOnPort8443) {
  struct Case {
    const char* http;
    const char* https;
  } cases[] = {
      {"0.0.0.0:8000", "0.0.0.0:8443"}, {"192.168.1.10:80", "192.168.1.10:8443"},
      {":8000", ":8443"},               {"[::]:8000", "[::]:8443"},
      {"[fe80::1]", "[fe80::1]:8443"},  {"board.local:8000", "board.local:8443"},
      {"localhost", "localhost:8443"},
  };
  for (const Case& c : cases) EXPECT_EQ(https::DefaultHttpsListen(c.http), c.https) << c.http;
}

}  // namespace
