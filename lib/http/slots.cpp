#include "lib/http/slots.h"

#include <sys/socket.h>

namespace lib::http {

ConnectionSlots::Id ConnectionSlots::Take(const std::string& source, int fd) {
  std::lock_guard lock(mu_);
  auto mine = bySource_.find(source);
  if (mine != bySource_.end() && mine->second >= perSource_) return 0;
  if (perSource_ == 0) return 0;
  if (open_ >= total_ && !MakeRoom()) return 0;
  ++bySource_[source];
  ++open_;
  Id id = ++count_;
  entries_.emplace(id, Entry{source, fd, State::kIdle, id, {}, false});
  idle_.emplace(id, id);
  return id;
}

bool ConnectionSlots::MakeRoom() {
  auto victim = idle_.begin();
  if (victim == idle_.end()) {
    victim = headers_.begin();
    if (victim == headers_.end() || headerGrace_.count() <= 0) return false;
    if (Clock::now() - entries_.at(victim->second).since < headerGrace_) return false;
  }
  Entry& e = entries_.at(victim->second);
  Unlist(e);
  Release(e);
  e.closed = true;
  // Its thread wakes to the end of the stream; the descriptor stays open
  // until that thread has called Give.
  ::shutdown(e.fd, SHUT_RDWR);
  return true;
}

void ConnectionSlots::Release(Entry& e) {
  auto it = bySource_.find(e.source);
  if (it != bySource_.end() && --it->second == 0) bySource_.erase(it);
  --open_;
}

void ConnectionSlots::Unlist(const Entry& e) {
  if (e.state == State::kIdle) idle_.erase(e.order);
  if (e.state == State::kHeader) headers_.erase(e.order);
}

bool ConnectionSlots::Enter(Id id, State state) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.closed) return false;
  Entry& e = it->second;
  Unlist(e);
  e.state = state;
  e.order = ++count_;
  if (state == State::kIdle) idle_.emplace(e.order, id);
  if (state == State::kHeader) {
    e.since = Clock::now();
    headers_.emplace(e.order, id);
  }
  return true;
}

void ConnectionSlots::Idle(Id id) { Enter(id, State::kIdle); }
bool ConnectionSlots::Header(Id id) { return Enter(id, State::kHeader); }
bool ConnectionSlots::Busy(Id id) { return Enter(id, State::kBusy); }

void ConnectionSlots::Give(Id id) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    bool passedOn = e.closed;
    if (!passedOn) {
      Unlist(e);
      Release(e);
      ++releases_;
    }
    entries_.erase(it);
    if (passedOn) return;
  }
  released_.notify_all();
}

void ConnectionSlots::WaitForRelease(std::chrono::milliseconds span) {
  std::unique_lock lock(mu_);
  unsigned long seen = releases_;
  released_.wait_for(lock, span, [&] { return releases_ != seen; });
}

size_t ConnectionSlots::Open() {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace lib::http
