/*
 * Hands out places for work on pieces: one queue per key, plus one shared by all copying. A place
 * is taken by sending into a channel, which waits while the channel is full, and given back by
 * receiving from it.
 */
#include "server/direct/turns.h"

namespace brindel::server {

namespace {

base::Error placeEnded(const base::Context& ctx) {
  if (auto e = ctx.err()) return *e;
  return base::Error(base::ErrorKind::Canceled, "context canceled");
}

}  // namespace

base::Result<PlaceRelease> PiecePlaces::pieceTake(const base::Context& ctx, int64_t key) {
  std::shared_ptr<base::Chan<char>> c;
  {
    std::lock_guard lk(mu_);
    auto& s = turns_[key];
    // Counted before the wait, so that leave cannot erase the entry while someone still queues on
    // its channel.
    s.users++;
    c = s.c;
  }
  if (!c->send(ctx, 1)) {
    leave(key);
    return base::fail(placeEnded(ctx));
  }
  // The release uses this object, so it must run before the object goes; the one from
  // directCopying holds only its channel.
  return PlaceRelease([this, c, key] {
    c->tryRecv();
    leave(key);
  });
}

void PiecePlaces::leave(int64_t key) {
  std::lock_guard lk(mu_);
  auto it = turns_.find(key);
  if (it == turns_.end()) return;
  if (--it->second.users <= 0) turns_.erase(it);
}

base::Result<PlaceRelease> PiecePlaces::directCopying(const base::Context& ctx) {
  auto c = copy_;
  if (!c->send(ctx, 1)) return base::fail(placeEnded(ctx));
  return PlaceRelease([c] { c->tryRecv(); });
}

size_t PiecePlaces::turnWaiting(int64_t key) const {
  std::lock_guard lk(mu_);
  auto it = turns_.find(key);
  return it == turns_.end() ? 0 : it->second.c->sending();
}

size_t PiecePlaces::turnEntries() const {
  std::lock_guard lk(mu_);
  return turns_.size();
}

base::Result<void> PieceTurn::take() {
  if (release_) return {};
  auto r = places_.pieceTake(ctx_, key_);
  if (!r) return base::fail(r.error());
  release_ = std::move(*r);
  return {};
}

void PieceTurn::done() {
  if (!release_) return;
  auto r = std::move(release_);
  // Emptied before the call, so a second done() does nothing.
  release_ = nullptr;
  r();
}

}  // namespace brindel::server
