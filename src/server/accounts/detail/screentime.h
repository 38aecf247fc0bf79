// Inside the screen time: the App's screen state (App::screen), which installScreenTime makes.
// Each map stands behind its own lock, held only for a lookup or an insert; a meter's own
// locks are screentime.cpp's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/readmostly.h"
#include "server/accounts/screentime.h"

namespace brindel::server {

// The meter of one user's media requests (screentime.cpp).
struct ServedMeter;

struct ScreenState {
  std::shared_mutex zonesMu;
  std::unordered_map<std::string, const date::time_zone*> zones;
  std::mutex seenMu;
  std::unordered_map<int64_t, std::string> tzSeen;  // zone last written per user
  base::ReadMostlyMutex metersMu;  // read by every media request
  std::unordered_map<int64_t, std::shared_ptr<ServedMeter>> meters;
  // The decision taken once a user's time ran out: 0 nothing may play, else the media that
  // may play to its end. No entry: none taken.
  std::shared_mutex finishMu;
  std::unordered_map<int64_t, int64_t> finishing;
  // The entries of `finishing`, written under finishMu: a media request of a household
  // where no decision stands reads only this.
  std::atomic<size_t> finishingCount{0};
};

}  // namespace brindel::server
