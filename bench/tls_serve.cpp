// A loopback HTTPS server for measuring the TLS listener alone (bench/tls-scan.sh):
// the certificate and key from files, every path answered with the bytes of
// one file (a page) over TLS with the server's default deadlines and caps.
//
//   build/bench/tls_serve PORT CERT.pem KEY.pem [PAGE]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "lib/http/tls.h"

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tls_serve PORT CERT.pem KEY.pem [PAGE]\n");
    return 2;
  }
  auto creds = std::make_shared<lib::http::TlsCredentials>();
  auto used = creds->Use(ReadFile(argv[2]), ReadFile(argv[3]));
  if (!used) {
    std::fprintf(stderr, "tls_serve: %s\n", used.error().reason.c_str());
    return 1;
  }
  auto page = std::make_shared<const std::string>(argc > 4 ? ReadFile(argv[4]) : std::string("ok\n"));
  std::printf("Listening on 127.0.0.1:%s, certificate %s\n", argv[1], creds->Fingerprint().c_str());
  std::fflush(stdout);
  std::string err = lib::http::ListenAndServeTls(
      std::string("127.0.0.1:") + argv[1],
      [page](lib::http::ResponseWriter& w, lib::http::Request&) {
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteStatic(*page);
      },
      creds);
  std::fprintf(stderr, "tls_serve: %s\n", err.c_str());
  std::_Exit(1);  // connection threads may still run
}
