// The token bucket of the session's speed limits: tokens flow in at a fixed rate up to a
// capacity, and a caller takes what it is about to send or receive and is told how long to
// wait before doing so. A take never fails: the tokens are owed, so a take larger than
// what is there (or than the capacity) waits in proportion to its size, and the callers
// after it wait behind the debt.
//
// Thread safety: take() may be called from any task at once (one mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kelvo::detail {

class Bucket {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::nanoseconds;

  // rate: tokens per second (above 0); capacity: the most tokens held, the burst. The
  // bucket starts full.
  Bucket(double rate, int64_t capacity);

  // Takes n tokens and gives the time to wait before using them (zero when they were there).
  Duration take(int64_t n) { return takeAt(n, Clock::now()); }
  // The same at a given time, for callers that read the clock themselves.
  Duration takeAt(int64_t n, Clock::time_point now);

  double rate() const { return rate_; }
  int64_t capacity() const { return capacity_; }

 private:
  const double rate_;
  const int64_t capacity_;
  std::mutex mu_;
  double tokens_;  // below zero: owed by the takers so far
  Clock::time_point last_;
};

}  // namespace kelvo::detail
