// The server's open connections, held against a cap in all and one per
// source address, and what each is doing: idle (waiting for the first byte
// of a request, new or kept alive), reading a request's header, or busy with
// a request. When every slot is taken, a new connection gets the slot of, in
// this order: an idle connection, of those the oldest of the address holding
// the most connections, when that holds at least as many as the new
// connection's address (one whose request has come in meanwhile is not idle,
// and a client's new connection is not lost before its request arrives to a
// flood of connections from addresses holding more); the oldest header of
// the address holding the most connections, when that is at least two more
// than the new connection's address holds; the header that has been arriving
// the longest, past a grace. That connection's socket is shut down here, so that its own thread
// sees the end, lets go and closes it; a busy connection never gives way.
// Connections shut down but not yet let go of are at most a quarter of the
// total, so threads cannot pile up while they wind down: past that, a new
// connection waits a moment for them. The accept loop also waits here for a
// connection to end when it has run out of descriptors.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lib::http {

class ConnectionSlots {
 public:
  using Id = uint64_t;  // 0 is no connection
  using Clock = std::chrono::steady_clock;

  // headerGrace: how long a header may take before its connection may be
  // closed to make room; zero never closes one.
  ConnectionSlots(size_t total, size_t perSource, std::chrono::milliseconds headerGrace = {})
      : total_(total), perSource_(perSource), headerGrace_(headerGrace) {}

  // Takes a slot, idle, for a connection from source on socket fd, making
  // room when every slot is taken: its id, or 0 past the source's cap or when
  // no connection can give way. Called by one thread only (the accept loop).
  Id Take(const std::string& source, int fd);
  // The connection waits for a request again: idle.
  void Idle(Id id);
  // The connection's next request has begun (Header) or its header is in
  // (Busy). False when its socket was shut down to make room: the connection
  // is to end without another word.
  bool Header(Id id);
  bool Busy(Id id);
  // Gives the slot back, unless it went to another connection already, and
  // forgets the socket; called before the owner closes it, so that no
  // shutdown from here can reach a descriptor reused by then.
  void Give(Id id);
  // Waits until some connection gives its slot back, or span has passed.
  void WaitForRelease(std::chrono::milliseconds span);

  // Connections that hold a slot now; for tests.
  size_t Open();

 private:
  enum class State { kIdle, kHeader, kBusy };
  // Connections by state, each list in the order they entered it, oldest
  // first. A connection's node moves between them as its state changes, so
  // that a request allocates nothing here.
  using Queue = std::list<Id>;
  struct Entry {
    std::string source;
    int fd = -1;
    State state = State::kIdle;
    Queue::iterator at{};       // its node in the queue of its state
    bool listed = false;        // in a queue: false once shut down here
    Clock::time_point since{};  // when it entered its state (headers only)
    bool closed = false;        // shut down here; its slot went to another
  };

  // Moves id into state; false when it was shut down to make room.
  bool Enter(Id id, State state);
  // Shuts down a connection to pass its slot to one from source; false when
  // none may go.
  bool MakeRoom(const std::string& source);
  size_t MostClosing() const { return total_ / 4 > 0 ? total_ / 4 : 1; }
  Id IdleToClose(size_t own);
  size_t Holding(const std::string& source) const;
  Id HeaderOfHeaviest(size_t own);
  Id OldHeader();
  void Close(Entry& e);
  void Release(Entry& e);  // gives e's counts back
  Queue& QueueOf(State state);
  void Unlist(Entry& e);
  void List(Id id, Entry& e, State state);

  std::mutex mu_;
  std::condition_variable released_;
  size_t total_, perSource_;
  std::chrono::milliseconds headerGrace_;
  size_t open_ = 0;
  size_t closing_ = 0;  // shut down here, not given back yet
  uint64_t count_ = 0;  // ids, never reused
  unsigned long releases_ = 0;
  std::unordered_map<std::string, size_t> bySource_;
  std::unordered_map<Id, Entry> entries_;
  Queue idle_;     // by the order they became idle
  Queue headers_;  // by the order their header began
  Queue busy_;
};

}  // namespace lib::http
