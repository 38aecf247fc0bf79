/*
 * Keeps pieces in memory in order of last use, within a byte bound, and has a missing piece made
 * once for all callers asking for it. livePieceOf answers from the list, joins a pending making or
 * spawns one, whose result goes to the list and, through LivePending, to the waiters. mu_ guards
 * the list, its index, the total and the pending map; liveStore and eraseLocked need it held.
 */
#include "server/direct/cache.h"

#include <condition_variable>
#include <thread>

namespace brindel::server {

struct LiveCache::LivePending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  PieceBytes data;
  std::optional<base::Error> err;
  int waiting = 0;  // under the cache's mutex
  base::CancelFunc cancel;
};

LiveCache::LiveCache(base::Context root, base::Clock* clock, int64_t bound, Spawn spawn)
    : root_(std::move(root)), clock_(clock), bound_(bound), spawn_(std::move(spawn)) {}

base::Result<PieceBytes> LiveCache::livePieceOf(const base::Context& ctx, const std::string& key,
                                                PieceProducer producer) {
  std::shared_ptr<LivePending> p;
  {
    std::lock_guard lk(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) {
      auto el = it->second;
      if (el != lru_.begin()) lru_.splice(lru_.begin(), lru_, el);
      el->used = clock_->now();
      return el->data;
    }
    if (auto it = pending_.find(key); it != pending_.end()) {
      p = it->second;
    } else {
      p = std::make_shared<LivePending>();
      // Derived from the root, not from ctx, so the making survives its first caller while others
      // wait.
      auto [pctx, cancel] = base::withCancel(root_);
      p->cancel = cancel;
      pending_[key] = p;
      std::weak_ptr<LiveCache> self = weak_from_this();
      auto run = [self, p, pctx, key, producer = std::move(producer)] {
        base::Result<std::string> r = base::fail("the piece could not be made");
        try {
          r = producer(pctx);
        } catch (const std::exception& e) {
          r = base::fail(std::string("the piece's making failed: ") + e.what());
        }
        PieceBytes data;
        if (r) data = std::make_shared<const std::string>(std::move(*r));
        if (auto c = self.lock()) {
          std::lock_guard lk(c->mu_);
          // Leaving pending_ and entering the list happen under one lock, so no caller finds the
          // key in neither and starts a second making. The comparison spares a newer making under
          // the same key.
          if (auto it = c->pending_.find(key); it != c->pending_.end() && it->second == p) c->pending_.erase(it);
          if (data) c->liveStore(key, data);
        }
        {
          std::lock_guard lk(p->mu);
          p->data = data;
          if (!r) p->err = r.error();
          p->done = true;
        }
        p->cv.notify_all();
        p->cancel();
      };
      // Called with mu_ held, so spawn_ must not run the task inline: the task locks mu_ itself.
      spawn_(std::move(run));
    }
    p->waiting++;
  }
  {
    auto cb = ctx.onDone([p] {
      // Taking the mutex keeps this wake from falling between a waiter's check and its sleep.
      std::lock_guard lk(p->mu);
      p->cv.notify_all();
    });
    std::unique_lock lk(p->mu);
    p->cv.wait(lk, [&] { return p->done || ctx.done(); });
    if (p->done) {
      if (p->err) return base::fail(*p->err);
      return p->data;
    }
  }
  {
    std::lock_guard lk(mu_);
    // Of three waiters, two may leave and the making goes on; when the third leaves it is
    // cancelled and removed, so the next caller starts afresh.
    if (--p->waiting == 0) {
      p->cancel();
      if (auto it = pending_.find(key); it != pending_.end() && it->second == p) pending_.erase(it);
    }
  }
  if (auto e = ctx.err()) return base::fail(*e);
  return base::fail(base::ErrorKind::Canceled, "context canceled");
}

void LiveCache::livePut(const std::string& key, std::string bytes) {
  std::lock_guard lk(mu_);
  // The making under way will supply the piece.
  if (pending_.contains(key)) return;
  liveStore(key, std::make_shared<const std::string>(std::move(bytes)));
}

// A key already present keeps its bytes and its place. Eviction takes the least recently used but
// leaves one piece: with a bound of 100, adding 50 to 60 drops the 60, while a lone 150 stays.
void LiveCache::liveStore(const std::string& key, PieceBytes bytes) {
  if (keys_.contains(key)) return;
  const int64_t n = static_cast<int64_t>(bytes->size());
  lru_.push_front(LivePiece{key, std::move(bytes), clock_->now()});
  keys_[key] = lru_.begin();
  total_ += n;
  while (total_ > bound_ && lru_.size() >= 2) eraseLocked(std::prev(lru_.end()));
}

void LiveCache::eraseLocked(std::list<LivePiece>::iterator it) {
  // The list node goes last, since its data and key are read first.
  total_ -= static_cast<int64_t>(it->data->size());
  keys_.erase(it->key);
  lru_.erase(it);
}

// Does not count as a use: neither order nor time changes.
bool LiveCache::liveHas(const std::string& key) const {
  std::lock_guard lk(mu_);
  return keys_.contains(key);
}

std::optional<PieceBytes> LiveCache::liveGet(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  auto el = it->second;
  if (el != lru_.begin()) lru_.splice(lru_.begin(), lru_, el);
  el->used = clock_->now();
  return el->data;
}

void LiveCache::livePiecesSweep() {
  std::lock_guard lk(mu_);
  // Each use moves a piece to the front with a new time, so the walk from the back can stop at the
  // first piece used recently enough.
  const auto now = clock_->now();
  while (!lru_.empty() && now - lru_.back().used > kUnused) eraseLocked(std::prev(lru_.end()));
}

void LiveCache::forgetPrefixes(const std::vector<std::string>& prefixes) {
  std::lock_guard lk(mu_);
  for (auto it = lru_.begin(); it != lru_.end();) {
    // Taken first, because erasing invalidates it; the break below is needed for the same reason.
    auto next = std::next(it);
    for (const auto& p : prefixes) {
      if (std::string_view(it->key).starts_with(p)) {
        eraseLocked(it);
        break;
      }
    }
    it = next;
  }
}

int64_t LiveCache::bytes() const {
  std::lock_guard lk(mu_);
  return total_;
}
size_t LiveCache::size() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}
size_t LiveCache::pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}
size_t LiveCache::waiting() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [key, p] : pending_) n += static_cast<size_t>(p->waiting);
  return n;
}

}  // namespace brindel::server
