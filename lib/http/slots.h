// The server's count of open connections, in all and per source address,
// held against two caps; the accept loop also waits here for a connection to
// end when it has run out of descriptors.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lib::http {

class ConnectionSlots {
 public:
  ConnectionSlots(size_t total, size_t perSource) : total_(total), perSource_(perSource) {}

  // Takes a slot for a connection from source; false past either cap.
  bool Take(const std::string& source);
  // Gives the slot back and wakes a waiting accept loop.
  void Give(const std::string& source);
  // Waits until some connection gives its slot back, or span has passed.
  void WaitForRelease(std::chrono::milliseconds span);

 private:
  std::mutex mu_;
  std::condition_variable released_;
  size_t total_, perSource_;
  size_t open_ = 0;
  unsigned long releases_ = 0;
  std::unordered_map<std::string, size_t> bySource_;
};

}  // namespace lib::http
