// The tests' real WireGuard device: wg0 run by wireguard-go in the calling
// thread's network namespace, up; deleted and its daemon ended with the object.
#pragma once
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "internal/host/runner.h"
#include "tests/support/fake_host.h"

namespace testing_host {

class WgGoDevice {
 public:
  WgGoDevice() : daemon_({"/usr/bin/wireguard-go", "-f", "wg0"}, "/") {
    struct stat st {};
    for (int i = 0; i < 500 && ::stat("/run/wireguard/wg0.sock", &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok_ = host::RunArgvString({"ip", "link", "set", "wg0", "up"}).has_value();
  }
  ~WgGoDevice() {
    (void)host::RunArgvString({"ip", "link", "delete", "dev", "wg0"});
    daemon_.Signal(SIGTERM);
    daemon_.Wait();
  }
  bool ok() const { return ok_; }

 private:
  Child daemon_;
  bool ok_ = false;
};

}  // namespace testing_host
