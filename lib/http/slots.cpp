#include "lib/http/slots.h"

#include <sys/socket.h>

namespace lib::http {

namespace {

// How long a new connection waits for connections shut down to make room
// to wind down, when too many still are.
constexpr std::chrono::milliseconds kWindDown{100};

// Whether a request's first bytes wait unread on fd.
bool RequestWaiting(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

ConnectionSlots::Id ConnectionSlots::Take(const std::string& source, int fd) {
  std::unique_lock lock(mu_);
  auto mine = bySource_.find(source);
  if (mine != bySource_.end() && mine->second >= perSource_) return 0;
  if (perSource_ == 0) return 0;
  if (open_ >= total_) {
    // Too many shut down already: a moment for their threads to let go.
    released_.wait_for(lock, kWindDown, [&] { return closing_ < MostClosing() || open_ < total_; });
  }
  if (open_ >= total_ && !MakeRoom(source)) return 0;
  ++bySource_[source];
  ++open_;
  Id id = ++count_;
  List(id, entries_.emplace(id, Entry{source, fd}).first->second, State::kIdle);
  return id;
}

bool ConnectionSlots::MakeRoom(const std::string& source) {
  if (closing_ >= MostClosing()) return false;
  size_t own = Holding(source);
  Id victim = IdleToClose(own);
  if (victim == 0) victim = HeaderOfHeaviest(own);
  if (victim == 0) victim = OldHeader();
  if (victim == 0) return false;
  Close(entries_.at(victim));
  return true;
}

size_t ConnectionSlots::Holding(const std::string& source) const {
  auto it = bySource_.find(source);
  return it == bySource_.end() ? 0 : it->second;
}

ConnectionSlots::Id ConnectionSlots::IdleToClose(size_t own) {
  for (;;) {
    // Oldest first; a later one only for an address that holds more.
    Id best = 0;
    size_t most = 0;
    for (Id id : idle_) {
      size_t n = Holding(entries_.at(id).source);
      if (n > most) {
        best = id;
        most = n;
        if (n >= perSource_) break;
      }
    }
    if (best == 0 || most < own) return 0;
    Entry& e = entries_.at(best);
    if (!RequestWaiting(e.fd)) return best;
    List(best, e, State::kHeader);  // its request has begun: its thread will see to it
  }
}

ConnectionSlots::Id ConnectionSlots::HeaderOfHeaviest(size_t own) {
  const std::string* heaviest = nullptr;
  size_t most = 0;
  for (const auto& [from, n] : bySource_) {
    if (n > most) heaviest = &from, most = n;
  }
  if (heaviest == nullptr || most < own + 2) return 0;
  for (Id id : headers_) {
    if (entries_.at(id).source == *heaviest) return id;
  }
  return 0;
}

ConnectionSlots::Id ConnectionSlots::OldHeader() {
  if (headers_.empty() || headerGrace_.count() <= 0) return 0;
  Id id = headers_.front();
  return Clock::now() - entries_.at(id).since >= headerGrace_ ? id : 0;
}

void ConnectionSlots::Close(Entry& e) {
  Unlist(e);
  Release(e);
  e.closed = true;
  ++closing_;
  // Its thread wakes to the end of the stream; the descriptor stays open
  // until that thread has called Give.
  ::shutdown(e.fd, SHUT_RDWR);
}

ConnectionSlots::Queue& ConnectionSlots::QueueOf(State state) {
  if (state == State::kIdle) return idle_;
  return state == State::kHeader ? headers_ : busy_;
}

// To the end of the state's queue: its newest.
void ConnectionSlots::List(Id id, Entry& e, State state) {
  Queue& to = QueueOf(state);
  if (e.listed) {
    to.splice(to.end(), QueueOf(e.state), e.at);
  } else {
    e.at = to.insert(to.end(), id);
    e.listed = true;
  }
  e.state = state;
  if (state == State::kHeader) e.since = Clock::now();
}

void ConnectionSlots::Release(Entry& e) {
  auto it = bySource_.find(e.source);
  if (it != bySource_.end() && --it->second == 0) bySource_.erase(it);
  --open_;
}

void ConnectionSlots::Unlist(Entry& e) {
  if (!e.listed) return;
  QueueOf(e.state).erase(e.at);
  e.listed = false;
}

bool ConnectionSlots::Enter(Id id, State state) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.closed) return false;
  List(id, it->second, state);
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
    if (passedOn) --closing_;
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
