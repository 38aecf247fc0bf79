/*
 * Counts packets per address in 60-second windows that start with an address's first packet. A
 * list ordered by last use holds the counters and a map finds them; both change together under the
 * lock.
 */
#include "dht/throttle.h"

namespace dht {

ClientThrottle::ClientThrottle(int64_t limit, int64_t most, Clock minute)
    : limit_(limit), most_(most < 1 ? 1 : static_cast<size_t>(most)), minute_(std::move(minute)) {
  if (!minute_) minute_ = [] { return std::chrono::steady_clock::now(); };
}

bool ClientThrottle::checkBlock(const std::string& address) {
  std::lock_guard lk(mu_);
  if (stopped_) return true;
  auto now = minute_();
  auto it = hosts_.find(address);
  if (it != hosts_.end()) {
    // Splicing keeps list iterators valid, so the map entry needs no update.
    recent_.splice(recent_.begin(), recent_, it->second);
  } else {
    recent_.push_front(Host{address, now, 0});
    hosts_[address] = recent_.begin();
    if (recent_.size() > most_) {
      hosts_.erase(recent_.back().name);
      recent_.pop_back();
    }
  }
  Host& h = recent_.front();
  if (now - h.start >= std::chrono::seconds(60)) {
    h.start = now;
    h.count = 0;
  }
  // Refused packets count too; with limit 2, the third in a window is refused.
  ++h.count;
  return h.count <= limit_;
}

void ClientThrottle::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  hosts_.clear();
  recent_.clear();
}

size_t ClientThrottle::tracked() const {
  std::lock_guard lk(mu_);
  return recent_.size();
}

}  // namespace dht
