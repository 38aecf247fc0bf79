/*
 * Answers a lookup by putting an empty entry in items_, loading it under the entry's own lock and
 * then entering it in accessList_, a binary heap that decides which entry is evicted first. An
 * entry still loading is therefore in the table but not in the heap. Hits, evictions and expiry
 * timers all reach an entry's heap slot through its index, under m_.
 */
#include "kelvo/piececache.h"

#include <mutex>

namespace kelvo::detail {

// mu guards loaded, value and err, which the load sets once; index, lastAccessed, access and timer
// belong to the cache's m_. Eviction reads value under m_ alone, which works because an entry
// enters the heap only after its value is set.
struct PieceCache::Item {
  std::string key;
  CachedValue value;
  bool loaded = false;
  Error err;
  brindel::base::MonoTime lastAccessed{};
  uint64_t access = 0;
  ptrdiff_t index = -1;  // in accessList_, -1 when not held
  std::shared_ptr<brindel::base::Timer> timer;
  std::mutex mu;  // held while the entry is loaded or read
};

PieceCache::PieceCache(int64_t maxSize, brindel::base::Duration ttl, int32_t parallelLoads, MeterTicker& ticker,
             brindel::base::Clock& clock)
    : maxSize_(maxSize),
      ttl_(ttl),
      clock_(clock),
      sem_(parallelLoads),
      numCached_(ticker.makeMeter()),
      numTotal_(ticker.makeMeter()),
      numLoad_(ticker.makeMeter()),
      numLoadedBytes_(ticker.makeMeter()) {}

PieceCache::~PieceCache() {
  for (auto& it : accessList_) {
    if (it->timer) it->timer->stop();
  }
}

std::shared_ptr<PieceCache> makePieceCache(int64_t maxSize, brindel::base::Duration ttl, int32_t parallelLoads,
                                MeterTicker& ticker, brindel::base::Clock& clock) {
  return std::make_shared<PieceCache>(maxSize, ttl, parallelLoads, ticker, clock);
}

bool PieceCache::ready(const std::string& key) const {
  ItemPtr it;
  {
    std::shared_lock lk(m_);
    auto found = items_.find(key);
    if (found == items_.end()) return false;
    it = found->second;
  }
  std::unique_lock entry(it->mu, std::try_to_lock);
  return entry.owns_lock() && it->loaded && !it->err;
}

Result<CachedValue> PieceCache::get(const std::string& key, const CachedLoader& loader) {
  ItemPtr it;
  {
    std::unique_lock lk(m_);
    numTotal_->mark(1);
    auto found = items_.find(key);
    if (found != items_.end()) {
      numCached_->mark(1);
      it = found->second;
    } else {
      it = std::make_shared<Item>();
      it->key = key;
      // Entered before it is loaded, so that a second caller for the key finds this entry and
      // waits on its lock instead of loading again.
      items_.emplace(key, it);
    }
  }
  // m_ is released by now, since a thread holding an entry's lock takes m_ further down and the
  // opposite order could deadlock.
  std::lock_guard entry(it->mu);
  if (it->loaded) {
    if (it->err) return fail(it->err);
    renew(it);
    return it->value;
  }
  sem_.wait();
  auto loaded = loader();
  sem_.signal();
  it->loaded = true;
  if (loaded) {
    it->value = std::make_shared<const CachedBytes>(std::move(*loaded));
  } else {
    it->err = loaded.error();
  }
  numLoad_->mark(1);
  int64_t n = it->value ? int64_t(it->value->size()) : 0;
  numLoadedBytes_->mark(n);
  std::unique_lock lk(m_);
  if (it->err) {
    forget(it);
    return fail(it->err);
  }
  if (n > maxSize_) {
    forget(it);
    return it->value;
  }
  // With maxSize_ 100, size_ 90 and n 30, entries go until size_ is at most 70. The check above
  // ensures that n fits an empty cache.
  while (maxSize_ - size_ < n && !accessList_.empty()) {
    auto victim = accessList_.front();
    removeItem(victim);
  }
  hold(it);
  return it->value;
}

void PieceCache::renew(const ItemPtr& it) {
  std::unique_lock lk(m_);
  // Evicted, expired, cleared or never held: the caller still returns the value, but there is no
  // heap slot to move.
  if (it->index < 0) return;
  it->lastAccessed = clock_.mono();
  it->access = ++accesses_;
  down(size_t(it->index));
}

// Called with m_ held.
void PieceCache::hold(const ItemPtr& it) {
  size_ += int64_t(it->value->size());
  it->lastAccessed = clock_.mono();
  it->access = ++accesses_;
  it->index = ptrdiff_t(accessList_.size());
  accessList_.push_back(it);
  up(accessList_.size() - 1);
  it->timer = startTimer(it);
}

std::shared_ptr<brindel::base::Timer> PieceCache::startTimer(const ItemPtr& it) {
  // Weak pointers, since the entry owns the timer and a strong one in the callback could form a
  // cycle. weak_from_this gives an empty pointer unless a shared_ptr owns the cache, and expiry
  // would then do nothing.
  std::weak_ptr<PieceCache> self = weak_from_this();
  std::weak_ptr<Item> weak = it;
  return clock_.afterFunc(ttl_, [self, weak] {
    if (auto c = self.lock()) c->expire(weak);
  });
}

// An entry used since its timer was set lives on for the rest of its time from that use:
// the timer is moved once per lifetime instead of on every hit.
void PieceCache::expire(const std::weak_ptr<Item>& weak) {
  auto it = weak.lock();
  if (!it) return;
  std::unique_lock lk(m_);
  if (it->index < 0) return;
  // With a ttl of 60 s, an entry taken in at 0 and last used at 50 has 50 s left when the timer
  // fires at 60, so the next check comes at 110.
  auto left = it->lastAccessed + ttl_ - clock_.mono();
  if (left > brindel::base::Duration::zero()) {
    it->timer->reset(left);
    return;
  }
  removeItem(it);
}

// The key leaves the table, unless it names a newer entry by now (after clear()).
void PieceCache::forget(const ItemPtr& it) {
  auto found = items_.find(it->key);
  if (found != items_.end() && found->second == it) items_.erase(found);
}

// Called with m_ held.
void PieceCache::removeItem(const ItemPtr& it) {
  if (it->timer) it->timer->stop();
  forget(it);
  if (it->index >= 0) {
    heapRemove(size_t(it->index));
    size_ -= int64_t(it->value->size());
  }
}

size_t PieceCache::len() const {
  std::shared_lock lk(m_);
  return items_.size();
}

int64_t PieceCache::size() const {
  std::shared_lock lk(m_);
  return size_;
}

int PieceCache::utilization() const {
  double total = numTotal_->rate1();
  if (total == 0) return 0;
  return int(100 * numCached_->rate1() / total);
}

void PieceCache::clear() {
  std::unique_lock lk(m_);
  items_.clear();
  for (auto& it : accessList_) {
    if (it->timer) it->timer->stop();
    // A get() or a timer callback may still hold the entry; -1 makes renew and expire leave it
    // alone.
    it->index = -1;
  }
  accessList_.clear();
  size_ = 0;
}

void PieceCache::close() {
  for (auto& m : {numCached_, numTotal_, numLoad_, numLoadedBytes_}) m->stop();
}

bool PieceCache::less(size_t i, size_t j) const {
  auto& a = *accessList_[i];
  auto& b = *accessList_[j];
  if (a.lastAccessed != b.lastAccessed) return a.lastAccessed < b.lastAccessed;
  return a.access < b.access;
}

void PieceCache::swapAt(size_t i, size_t j) {
  std::swap(accessList_[i], accessList_[j]);
  accessList_[i]->index = ptrdiff_t(i);
  accessList_[j]->index = ptrdiff_t(j);
}

void PieceCache::up(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!less(i, parent)) break;
    swapAt(i, parent);
    i = parent;
  }
}

void PieceCache::down(size_t i) {
  size_t n = accessList_.size();
  while (true) {
    size_t l = 2 * i + 1, r = l + 1, least = i;
    if (l < n && less(l, least)) least = l;
    if (r < n && less(r, least)) least = r;
    if (least == i) return;
    swapAt(i, least);
    i = least;
  }
}

void PieceCache::heapRemove(size_t i) {
  size_t last = accessList_.size() - 1;
  if (i != last) swapAt(i, last);
  accessList_.back()->index = -1;
  accessList_.pop_back();
  // The entry moved into slot i may be newer than its children or older than its new parent, so
  // both directions are tried. When i was the last slot, nothing is left to mend.
  if (i < accessList_.size()) {
    down(i);
    up(i);
  }
}

}  // namespace kelvo::detail
