/*
 * Refills the tokens from the time passed since the last take, then subtracts, letting the balance
 * fall below zero as debt.
 */
#include "kelvo/bucket.h"

#include <algorithm>
#include <stdexcept>

namespace kelvo::detail {

Bucket::Bucket(double rate, int64_t capacity)
    : rate_(rate), capacity_(capacity), tokens_(double(capacity)), last_(Clock::now()) {
  if (!(rate > 0) || capacity <= 0) throw std::invalid_argument("bucket: rate and capacity must be above 0");
}

Bucket::Duration Bucket::takeAt(int64_t n, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(double(capacity_), tokens_ + elapsed * rate_);
    last_ = now;
  }
  tokens_ -= double(n);
  if (tokens_ >= 0) return Duration::zero();
  // At rate 1000 a balance of -1500 gives 1.5 s; a further take of 500 at the same moment gives 2
  // s.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

}  // namespace kelvo::detail
