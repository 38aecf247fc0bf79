// A token bucket: one per play session, shared by all of the session's requests. It holds
// the session's sending to the byte rate the upload budget gives it and measures the rate it
// really sent, in windows of at least one second. A rate of 0 (or below) is unlimited: the
// bucket then only measures.
//
// Threads: every method may be called from any thread. The bucket's own lock (rank
// kBucketRank) guards its fields (the rate and the window's bytes and start are atomics
// written under it, the bytes added without it while the rate is unlimited); take never holds it while it waits, and it is never held
// with a session's head lock. The clock is the App's (a fake one in tests), read for its
// monotonic time; waits are timers of that clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lockorder.h"
#include "base/spread.h"
#include "server/playback/plays.h"

namespace brindel::server {

class TokenBucket {
 public:
  explicit TokenBucket(base::Clock& clock);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // The allowed rate in bytes per second; 0 or less: unlimited. A writer that waits sees a
  // new rate within 200 ms.
  void setRate(double bps);
  double rate() const;
  // Bytes per second over the last closed window; 0 when the current window began more than
  // 3 s ago (nothing sent for a while).
  double usedRate() const;

  // Waits until the bucket allows n bytes, then counts them. The context's error when it
  // ends first (a waiting take notices at once).
  base::Result<void> take(const base::Context& ctx, int64_t n);
  // One step of take without waiting: counts the n bytes and gives 0 when they may go now,
  // else gives how long to wait before asking again (at most 200 ms) and counts nothing.
  base::Duration tryTake(int64_t n);

  // The largest share of a second of rate a bucket may hold ready (its burst).
  static constexpr double kBurst = 0.25;
  // The longest single wait of take.
  static constexpr base::Duration kMaxWait = std::chrono::milliseconds(200);

 private:
  // Closes the measuring window when it is a second old (under mu).
  void closeWindow(base::MonoTime now);

  base::Clock& clock_;
  mutable base::RankedMutex mu_{kBucketRank, "bucket lock"};
  // The rate, written under mu and read without it; while it is unlimited and the window
  // younger than a second, a take only adds to winBytes_ (the session's requests on every
  // thread would otherwise queue on the lock for that).
  std::atomic<double> bps_{0};
  double tokens_ = 0;      // may go below 0 after a write larger than the burst
  base::MonoTime last_;    // when tokens_ was last refilled
  std::atomic<base::MonoTime> winStart_;  // written under mu
  // Bytes taken since winStart_, added from every thread in lines of their own, away from
  // the rate and the window's start that every take reads.
  base::SpreadSum<int64_t> winBytes_;
  double used_ = 0;        // bytes per second over the last closed window
};

// An unlimited bucket with nothing measured, its window starting now.
std::shared_ptr<TokenBucket> newTokenBucket(base::Clock& clock);

}  // namespace brindel::server
