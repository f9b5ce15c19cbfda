/*
 * Slows repeated guessing by charging each attempt as a failure before it is checked. Reserve
 * refuses a source or charges it and hands out a Ticket; the ticket reports to End, which keeps,
 * takes back or clears the charge. Table and in-flight count share one mutex, and MakeRoom,
 * CountFailure and Delay rely on their caller holding it.
 */
#include "access/login_throttle.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <utility>

namespace gate {

namespace {

// How long a refused caller is told to wait while a check is running.
constexpr std::chrono::seconds kCheckRunning{1};

}  // namespace

// Emptying other leaves one ticket to call End. Reserve moves its ticket into the result with the
// mutex held, so a moved-from ticket that kept its owner would lock that mutex again in its
// destructor.
LoginThrottle::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), source_(std::move(other.source_)) {}

LoginThrottle::Ticket::~Ticket() {
  if (owner_ != nullptr) owner_->End(source_, Outcome::Failed);
}

void LoginThrottle::Ticket::Succeeded() {
  // The owner is cleared before End runs, so neither the destructor nor a second call reports
  // again.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->End(source_, Outcome::Succeeded);
}

void LoginThrottle::Ticket::Uncounted() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->End(source_, Outcome::Uncounted);
}

std::string ThrottleSource(const std::string& address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return address;
  if (a.is_v4()) return a.to_string();
  boost::asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::expected<LoginThrottle::Ticket, LoginThrottle::Refusal> LoginThrottle::Reserve(
    const std::string& address, Clock::time_point now) {
  const std::string source = ThrottleSource(address);
  std::lock_guard lock(mutex_);
  auto it = sources_.find(source);
  if (it != sources_.end() && !it->second.inFlight && now - it->second.last > options_.forgetAfter) {
    sources_.erase(it);
    it = sources_.end();
  }
  if (it != sources_.end() && it->second.inFlight) return std::unexpected(Refusal{Refusal::InFlight, kCheckRunning});
  if (it != sources_.end() && it->second.next > now) {
    return std::unexpected(Refusal{Refusal::Waiting, it->second.next - now});
  }
  // A source still known failed within forgetAfter: the last check is kept
  // for one that has not.
  size_t room = options_.maxInFlight;
  // With maxInFlight 2, a known source is refused once one check runs, while an unknown one may
  // take the second. A limit of 1 is not lowered, or known sources would be refused until
  // forgotten.
  if (it != sources_.end() && room > 1) --room;
  if (inFlight_ >= room) return std::unexpected(Refusal{Refusal::Busy, kCheckRunning});
  if (it == sources_.end()) MakeRoom(now);
  Entry& e = sources_[source];
  CountFailure(e, now);
  e.inFlight = true;
  ++inFlight_;
  return Ticket(this, source);
}

LoginThrottle::Clock::duration LoginThrottle::WaitOf(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = sources_.find(ThrottleSource(address));
  if (it == sources_.end() || it->second.next <= now) return Clock::duration::zero();
  return it->second.next - now;
}

void LoginThrottle::CountFailure(Entry& e, Clock::time_point now) const {
  ++e.failures;
  e.last = now;
  Delay(e);
}

// The wait after the entry's last failure for the failures it holds.
void LoginThrottle::Delay(Entry& e) const {
  int over = e.failures - options_.freeFailures;
  if (over < 0) {
    e.next = Clock::time_point{};
    return;
  }
  // With the defaults the 5th failure gives over 0 and 1 s, the 6th 2 s, the 11th 64 s, cut to 60.
  // Capping the shift at 20 bounds the product however many failures mount.
  auto delay = options_.firstDelay * (int64_t{1} << std::min(over, 20));
  e.next = e.last + std::min<Clock::duration>(delay, options_.maxDelay);
}

void LoginThrottle::End(const std::string& source, Outcome outcome) {
  std::lock_guard lock(mutex_);
  --inFlight_;
  auto it = sources_.find(source);
  if (it == sources_.end()) return;
  if (outcome == Outcome::Succeeded) {
    sources_.erase(it);
    return;
  }
  it->second.inFlight = false;
  if (outcome == Outcome::Uncounted) {
    // If 5 failures were held, the reservation made them 6 with a 2 s wait; this goes back to 5
    // and 1 s, still measured from the reservation.
    --it->second.failures;  // counted at the reservation
    Delay(it->second);
  }
}

// Entries in flight are never forgotten: their tickets still point at them.
void LoginThrottle::MakeRoom(Clock::time_point now) {
  std::erase_if(sources_, [&](const auto& kv) {
    return !kv.second.inFlight && now - kv.second.last > options_.forgetAfter;
  });
  while (sources_.size() >= options_.maxSources) {
    auto oldest = sources_.end();
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
      if (!it->second.inFlight && (oldest == sources_.end() || it->second.last < oldest->second.last)) oldest = it;
    }
    // When every entry is in flight none can go, so the table may pass maxSources for a while.
    if (oldest == sources_.end()) return;
    sources_.erase(oldest);
  }
}

LoginThrottle& LoginThrottleOfProcess() {
  static LoginThrottle throttle;
  return throttle;
}

}  // namespace gate
