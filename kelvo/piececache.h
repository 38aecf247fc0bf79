// The session's read cache of piece data: byte strings under text keys, filled by a loader
// the caller gives, bounded in bytes, each entry living ttl after its last use, the least
// recently used going first when room is needed. Each key is loaded once at a time and at
// most a fixed number of loads run at once (a Semaphore). Lookups, hits, loads and loaded
// bytes are counted on rate meters for the session's statistics.
//
// Lifetimes: each held entry has one timer, set for ttl when it is taken in; a use only
// records its time, and a timer that finds its entry used since moves itself to ttl after
// that use, so a hit costs no timer operation.
//
// Thread safety: get() is called from many tasks at once; a load blocks its caller's thread
// (call get() on a disk thread). Locks: an entry's own lock first, then the cache's; the
// cache's lock is never held while a loader runs. Expiry timers run on the clock's timer
// task and take only the cache's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "kelvo/error.h"
#include "kelvo/meter.h"
#include "kelvo/semaphore.h"

namespace kelvo::detail {

using CachedBytes = std::vector<uint8_t>;
// Shared with the cache: never changed once loaded.
using CachedValue = std::shared_ptr<const CachedBytes>;
using CachedLoader = std::function<Result<CachedBytes>()>;

class PieceCache : public std::enable_shared_from_this<PieceCache> {
 public:
  struct Item;

  // Use makePieceCache.
  PieceCache(int64_t maxSize, brindel::base::Duration ttl, int32_t parallelLoads, MeterTicker& ticker,
        brindel::base::Clock& clock);
  ~PieceCache();
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

  // The value under key, loaded with loader when not held. A failed load is answered (to
  // every caller waiting on the key) and not kept; a value larger than the whole cache is
  // answered and not kept.
  Result<CachedValue> get(const std::string& key, const CachedLoader& loader);
  // Whether get(key) would answer at once from memory: its value loaded, not failed, and its
  // entry's lock free.
  bool ready(const std::string& key) const;

  // Keys known, those still loading included.
  size_t len() const;
  // Bytes held.
  int64_t size() const;
  // Whole percent of lookups that were hits over about the last minute; 0 without lookups.
  int utilization() const;
  int32_t loadsActive() const { return sem_.len(); }
  int32_t loadsWaiting() const { return sem_.waiting(); }
  // One mark per lookup that found its key known (held or still loading).
  const Meter& numCached() const { return *numCached_; }
  // One mark per value loaded; the bytes loaded.
  const Meter& numLoad() const { return *numLoad_; }
  const Meter& numLoadedBytes() const { return *numLoadedBytes_; }

  // Drops every entry.
  void clear();
  // Stops the meters; held entries stay and get() goes on working.
  void close();

 private:
  using ItemPtr = std::shared_ptr<Item>;
  void renew(const ItemPtr& it);
  void hold(const ItemPtr& it);
  void removeItem(const ItemPtr& it);
  void forget(const ItemPtr& it);
  void expire(const std::weak_ptr<Item>& weak);
  std::shared_ptr<brindel::base::Timer> startTimer(const ItemPtr& it);
  // The least recently used at the root.
  bool less(size_t i, size_t j) const;
  void swapAt(size_t i, size_t j);
  void up(size_t i);
  void down(size_t i);
  void heapRemove(size_t i);

  const int64_t maxSize_;
  const brindel::base::Duration ttl_;
  brindel::base::Clock& clock_;
  mutable std::shared_mutex m_;
  int64_t size_ = 0;
  uint64_t accesses_ = 0;  // orders entries accessed at the same clock time
  std::unordered_map<std::string, ItemPtr> items_;
  std::vector<ItemPtr> accessList_;
  Semaphore sem_;
  MeterPtr numCached_, numTotal_, numLoad_, numLoadedBytes_;
};

// A cache of at most maxSize bytes whose entries live ttl after their last use, with at most
// parallelLoads loads at once (at least 1), its meters ticked by ticker, its timers on clock.
std::shared_ptr<PieceCache> makePieceCache(int64_t maxSize, brindel::base::Duration ttl, int32_t parallelLoads,
                                MeterTicker& ticker, brindel::base::Clock& clock = brindel::base::realClock());

}  // namespace kelvo::detail
