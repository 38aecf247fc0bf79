// Inside the watch progress: the App's progress buffers (App::progress), which installProgress
// makes. Every field but `flushing` is under `mu`, the progress lock (server/catalog/progress.h).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/catalog/progress.h"

namespace brindel::server {

namespace progress_detail {

struct ProgressKey {
  int64_t user = 0;
  int64_t episode = 0;
  bool operator==(const ProgressKey&) const = default;
};
struct KeyHash {
  size_t operator()(const ProgressKey& k) const noexcept {
    return std::hash<uint64_t>{}(static_cast<uint64_t>(k.user) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(k.episode));
  }
};
struct WatchKey {
  int64_t user = 0;
  int64_t media = 0;
  std::string day;
  auto operator<=>(const WatchKey&) const = default;
};
using PosMap = std::unordered_map<ProgressKey, ProgressVal, KeyHash>;
using WatchMap = std::map<WatchKey, double>;

// What one flush took: readable by progressesOf and unwrittenWatch until the flush ends.
struct Flight {
  PosMap pos;
  WatchMap watch;
};

}  // namespace progress_detail

struct ProgressState {
  // Held by a flush from taking its entries to putting back what it kept, so that flushes
  // write in the order they took (an older position never lands over a newer one). Reports
  // never take it; it is never taken under the progress lock.
  std::mutex flushing;
  std::mutex mu;  // the progress lock: every field below
  // Positions pending and flushes under way (pending.size() + writing.size()), set under the
  // lock after each change of either: a page that flushes its viewer's positions first
  // (flushProgressOf) takes neither lock when nothing waits to be written, as on most home pages.
  std::atomic<size_t> unwritten{0};
  progress_detail::PosMap last;     // the latest report of each pair, the reference for the time watched
  progress_detail::PosMap pending;  // positions waiting to be written
  progress_detail::WatchMap watch;  // watch time waiting to be written
  // The flushes under way, by number: what each took.
  std::map<uint64_t, std::shared_ptr<const progress_detail::Flight>> writing;
  uint64_t flights = 0;
  // The day of each zone for the quarter hour it was last asked in (zones change their
  // offset only on quarter hours).
  struct DayMemo {
    int64_t quarter = INT64_MIN;
    std::string day;
  };
  std::map<std::string, DayMemo, std::less<>> days;
  // last is pruned when it holds more than this: 2000, or twice what the previous prune left
  // when most reports were recent, so that a prune costs a constant per report.
  size_t pruneAbove = 2000;
  size_t flushAbove = 500;  // pending positions that make a report flush
};

}  // namespace brindel::server
