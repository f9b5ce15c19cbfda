#include "internal/tunnel/minute_tasks.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/traffic/store.h"
#include "internal/tunnel/owner.h"
#include "lib/log/log.h"

namespace tunnel {

// The traffic folded first, so that the in-force check sees the minute's use.
void RunMinuteTasks() {
  traffic::TrafficTick();
  TunnelApplyInForce(lib::Time::Now());
}

void StartMinuteTasks() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread([] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::minutes(1));
          RunMinuteTasks();
        }
      }).detach();
    } catch (const std::system_error& e) {
      lib::log::Print(std::string("Minute tasks not started: ") + e.what());
    }
  });
}

}  // namespace tunnel
