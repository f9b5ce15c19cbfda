#include "lib/http/slots.h"

namespace lib::http {

bool ConnectionSlots::Take(const std::string& source) {
  std::lock_guard lock(mu_);
  if (open_ >= total_) return false;
  size_t& mine = bySource_[source];
  if (mine >= perSource_) {
    if (mine == 0) bySource_.erase(source);
    return false;
  }
  ++mine;
  ++open_;
  return true;
}

void ConnectionSlots::Give(const std::string& source) {
  {
    std::lock_guard lock(mu_);
    auto it = bySource_.find(source);
    if (it == bySource_.end()) return;
    if (--it->second == 0) bySource_.erase(it);
    --open_;
    ++releases_;
  }
  released_.notify_all();
}

void ConnectionSlots::WaitForRelease(std::chrono::milliseconds span) {
  std::unique_lock lock(mu_);
  unsigned long seen = releases_;
  released_.wait_for(lock, span, [&] { return releases_ != seen; });
}

}  // namespace lib::http
