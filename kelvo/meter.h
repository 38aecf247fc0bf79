// Rate meters: a running total and a one-minute exponentially weighted moving average of
// what was marked, as the engine reports peer, torrent and session speeds. The average is
// moved every 5 s by one MeterTicker that the session owns: each tick turns the bytes marked
// since the last into a rate and moves the average towards it by 1 − e^(−5/60); the first
// tick takes that rate as the average. A stopped meter no longer ticks (its MeterTicker forgets
// it) and keeps its last figures.
//
// Thread safety: mark, count, rate1 and stop are safe from any task; the MeterTicker's thread
// ticks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::detail {

inline constexpr std::chrono::seconds kTickInterval{5};

class Meter {
 public:
  void mark(int64_t n);
  // Everything marked so far.
  int64_t count() const { return count_.load(std::memory_order_relaxed); }
  // The one-minute moving average, per second; 0 before the first tick.
  double rate1() const;
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }
  // Moves the average by one 5 s interval. Called by the MeterTicker (and tests).
  void tick();

 private:
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> uncounted_{0};
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  double rate_ = 0;  // per second
  bool init_ = false;
};
using MeterPtr = std::shared_ptr<Meter>;

// Ticks its meters every 5 s on a thread of its own while it lives (or only when asked, for
// tests). Meters are held weakly: one that is dropped or stopped is forgotten at the next tick.
class MeterTicker {
 public:
  explicit MeterTicker(bool runThread = true);
  ~MeterTicker();
  MeterTicker(const MeterTicker&) = delete;
  MeterTicker& operator=(const MeterTicker&) = delete;

  // A new meter that this ticker ticks.
  MeterPtr makeMeter();
  // One tick of every live meter.
  void tickAll();
  // Meters still ticked.
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ending_ = false;
  std::vector<std::weak_ptr<Meter>> meters_;
  std::thread thread_;
};

}  // namespace kelvo::detail
