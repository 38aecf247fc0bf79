/*
 * Keeps the free places under a mutex and the statistics in atomics updated outside it, so the two
 * may briefly disagree.
 */
#include "kelvo/semaphore.h"

#include <stdexcept>

namespace kelvo::detail {

Semaphore::Semaphore(int32_t n) : free_(n) {
  if (n < 1) throw std::logic_error("semaphore needs at least one place");
}

void Semaphore::wait() {
  waiting_.fetch_add(1);
  {
    std::unique_lock lk(mu_);
    // Tested again after every wake-up, so a spurious one takes no place.
    cv_.wait(lk, [this] { return free_ > 0; });
    --free_;
  }
  waiting_.fetch_sub(1);
  active_.fetch_add(1);
}

void Semaphore::signal() {
  {
    std::lock_guard lk(mu_);
    ++free_;
  }
  active_.fetch_sub(1);
  cv_.notify_one();
}

}  // namespace kelvo::detail
