// Timers for the engine's Select loops: an Alarm turns a steady timer into a Signal that a
// Select can wait on beside channels, and sleepOrStop waits for a duration or a stop signal,
// whichever comes first.
//
// An Alarm belongs to one task (its timer is not locked); the Signal it hands out stays
// valid until the next at() or the Alarm's end.
#pragma once

#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "kelvo/async.h"

namespace kelvo {

class Alarm {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit Alarm(Executor ex) : timer_(std::move(ex)) {}
  ~Alarm() { timer_.cancel(); }
  // A fresh signal that fires at t (a signal handed out before no longer fires).
  Signal& at(TimePoint t);

 private:
  asio::steady_timer timer_;
  std::shared_ptr<Signal> fired_;
};

// Waits d on the current executor; false when stop fired first (or had fired).
Awaitable<bool> sleepOrStop(Duration d, Signal& stop);

}  // namespace kelvo
