/*
 * Counts marked amounts and turns them, tick by tick, into a smoothed per-second rate. Marking
 * touches only atomics, while a tick drains the pending amount and updates the rate under the
 * meter's lock. The ticker collects its live meters under its own lock and ticks them after
 * releasing it.
 */
#include "kelvo/meter.h"

#include <algorithm>
#include <cmath>

namespace kelvo::detail {

namespace {
const double kAlpha = 1 - std::exp(-5.0 / 60.0);
}

void Meter::mark(int64_t n) {
  count_.fetch_add(n, std::memory_order_relaxed);
  uncounted_.fetch_add(n, std::memory_order_relaxed);
}

double Meter::rate1() const {
  std::lock_guard lk(mu_);
  return rate_;
}

void Meter::tick() {
  // exchange reads and zeroes in one step, so a concurrent mark lands in this tick or the next and
  // is not lost.
  double instant = double(uncounted_.exchange(0)) / double(kTickInterval.count());
  std::lock_guard lk(mu_);
  if (!init_) {
    rate_ = instant;
    init_ = true;
  } else {
    rate_ += kAlpha * (instant - rate_);
  }
}

MeterTicker::MeterTicker(bool runThread) {
  if (!runThread) return;
  thread_ = std::thread([this] {
    std::unique_lock lk(mu_);
    for (;;) {
      if (cv_.wait_for(lk, kTickInterval, [this] { return ending_; })) return;
      // tickAll locks mu_ itself, and a std::mutex must not be locked twice by one thread.
      lk.unlock();
      tickAll();
      lk.lock();
    }
  });
}

MeterTicker::~MeterTicker() {
  {
    std::lock_guard lk(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

MeterPtr MeterTicker::makeMeter() {
  auto m = std::make_shared<Meter>();
  std::lock_guard lk(mu_);
  meters_.push_back(m);
  return m;
}

void MeterTicker::tickAll() {
  std::vector<MeterPtr> live;
  {
    std::lock_guard lk(mu_);
    std::erase_if(meters_, [&](const std::weak_ptr<Meter>& w) {
      auto m = w.lock();
      if (!m || m->stopped()) return true;
      live.push_back(std::move(m));
      return false;
    });
  }
  for (auto& m : live) m->tick();
}

size_t MeterTicker::size() const {
  std::lock_guard lk(mu_);
  return meters_.size();
}

}  // namespace kelvo::detail
