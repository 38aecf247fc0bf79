// Inside the ages: the App's ages state (App::ages), which installAges makes: the titles
// waiting for the ages loop and the loop's signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "base/chan.h"

namespace brindel::server {

struct AgesState {
  std::mutex mu;  // pending and all only; never held across database work
  std::set<int64_t> pending;
  bool all = false;
  base::Chan<int> wake{1};  // room for one waiting signal
  std::atomic<int64_t> passes{0};
  std::atomic<bool> idle{false};  // the loop waits with no signal pending
  std::atomic<int64_t> rev{0};    // raised after each committed recomputation
};

}  // namespace brindel::server
