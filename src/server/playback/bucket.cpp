#include "server/playback/detail/bucket.h"

#include <algorithm>
#include <mutex>

namespace brindel::server {

namespace {
double secondsOf(base::Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

TokenBucket::TokenBucket(base::Clock& clock) : clock_(clock), last_(clock.mono()), winStart_(last_) {}

std::shared_ptr<TokenBucket> newTokenBucket(base::Clock& clock) { return std::make_shared<TokenBucket>(clock); }

void TokenBucket::setRate(double bps) {
  std::lock_guard lk(mu_);
  bps_ = bps;
}

double TokenBucket::rate() const { return bps_.load(); }

double TokenBucket::usedRate() const {
  auto now = clock_.mono();
  std::lock_guard lk(mu_);
  if (now - winStart_.load() > std::chrono::seconds(3)) return 0;
  return used_;
}

void TokenBucket::closeWindow(base::MonoTime now) {
  auto age = now - winStart_.load();
  if (age < std::chrono::seconds(1)) return;
  used_ = double(winBytes_.take()) / secondsOf(age);
  winStart_.store(now);
}

base::Duration TokenBucket::tryTake(int64_t n) {
  auto now = clock_.mono();
  // Unlimited within a window that stays open: what the locked path below would do.
  if (n >= 0 && bps_.load() <= 0 && now - winStart_.load() < std::chrono::seconds(1)) {
    winBytes_.add(n);
    return base::Duration::zero();
  }
  std::lock_guard lk(mu_);
  closeWindow(now);
  const double bps = bps_.load();
  if (bps <= 0 || n <= 0) {
    winBytes_.add(std::max<int64_t>(n, 0));
    return base::Duration::zero();
  }
  double burst = kBurst * bps;
  tokens_ = std::min(tokens_ + secondsOf(now - last_) * bps, burst);
  last_ = now;
  double want = double(n);
  // A write larger than the whole burst could never find enough tokens: it passes as soon as
  // any token is there and leaves the bucket in debt, so that the writes after it wait longer.
  if (want <= tokens_ || (tokens_ > 0 && want > burst)) {
    tokens_ -= want;
    winBytes_.add(n);
    return base::Duration::zero();
  }
  auto wait = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>((want - tokens_) / bps));
  return std::clamp(wait, base::Duration(1), kMaxWait);
}

base::Result<void> TokenBucket::take(const base::Context& ctx, int64_t n) {
  for (;;) {
    auto wait = tryTake(n);
    if (wait == base::Duration::zero()) return {};
    // The rate may change while waiting: the loop asks again after each wait.
    if (!base::sleepOn(clock_, ctx, wait)) {
      if (auto e = ctx.err()) return base::fail(*e);
      return base::fail(base::ErrorKind::Canceled, "canceled");
    }
  }
}

}  // namespace brindel::server
