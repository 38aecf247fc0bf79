/*
 * Shares out upload places in two sets, merit and optimistic. tickUnchoke reassigns them by speed
 * and by lot, while fastUnchoke and unchokeNew only fill free places between ticks. These go
 * through unchokePeer, optimisticUnchokePeer and chokePeer, which keep a peer's optimistic flag in
 * step with the set it is in.
 */
#include "kelvo/unchoker.h"

#include <algorithm>

namespace kelvo::detail {

Unchoker::Unchoker(int numUnchoked, int numOptimisticUnchoked, RandomBelow random)
    : numUnchoked_(size_t(std::max(numUnchoked, 0))),
      numOptimisticUnchoked_(size_t(std::max(numOptimisticUnchoked, 0))),
      random_(std::move(random)) {}

Awaitable<void> Unchoker::tickUnchoke(const std::vector<UnchokerPeer*>& peers, bool completed) {
  const bool optimisticTick = round_ == 0;
  std::vector<UnchokerPeer*> candidates;
  // Peers that aren't interested are left as they are, neither unchoked nor choked.
  for (UnchokerPeer* p : peers) {
    if (p->interested()) candidates.push_back(p);
  }
  if (completed) {
    std::sort(candidates.begin(), candidates.end(),
              [](UnchokerPeer* a, UnchokerPeer* b) { return a->uploadSpeed() > b->uploadSpeed(); });
  } else {
    std::sort(candidates.begin(), candidates.end(),
              [](UnchokerPeer* a, UnchokerPeer* b) { return a->downloadSpeed() > b->downloadSpeed(); });
  }

  // Merit places; between optimistic ticks an optimistic holder keeps its place.
  size_t i = 0, unchoked = 0;
  for (; i < candidates.size() && unchoked < numUnchoked_; ++i) {
    UnchokerPeer* p = candidates[i];
    // Skipped without using up a merit place. With two places and A, B (optimistic), C, D by
    // speed, A and C get them, B keeps its own and D is choked below.
    if (!optimisticTick && p->optimistic()) continue;
    co_await unchokePeer(p);
    ++unchoked;
  }
  std::vector<UnchokerPeer*> rest(candidates.begin() + ptrdiff_t(i), candidates.end());

  if (optimisticTick) {
    for (size_t n = 0; n < numOptimisticUnchoked_ && !rest.empty(); ++n) {
      size_t k = size_t(random_(rest.size()));
      UnchokerPeer* p = rest[k];
      // The last entry fills the gap, so no peer is drawn twice and whoever remains in rest is
      // choked.
      rest[k] = rest.back();
      rest.pop_back();
      co_await optimisticUnchokePeer(p);
    }
  }
  for (UnchokerPeer* p : rest) {
    if (!optimisticTick && p->optimistic()) continue;
    co_await chokePeer(p);
  }
  round_ = uint8_t((round_ + 1) % 3);
}

Awaitable<void> Unchoker::fastUnchoke(UnchokerPeer* p) {
  // A merit place is tried first; the optimistic ones are used only when those are full.
  if (p->choking() && p->interested() && peersUnchoked_.len() < numUnchoked_) {
    co_await unchokePeer(p);
    co_return;
  }
  if (p->choking() && p->interested() && peersUnchokedOptimistic_.len() < numOptimisticUnchoked_) {
    co_await optimisticUnchokePeer(p);
  }
}

Awaitable<void> Unchoker::unchokeNew(UnchokerPeer* p) {
  if (p->choking() && peersUnchoked_.len() < numUnchoked_) co_await unchokePeer(p);
}

void Unchoker::handleDisconnect(UnchokerPeer* p) {
  peersUnchoked_.remove(p);
  peersUnchokedOptimistic_.remove(p);
}

Awaitable<void> Unchoker::unchokePeer(UnchokerPeer* p) {
  if (p->choking()) {
    co_await p->unchoke();
    peersUnchoked_.add(p);
    // An optimistic peer that earns a merit place changes sets without another unchoke message,
    // which frees its optimistic place for the draw.
    p->setOptimistic(false);
  } else if (p->optimistic()) {
    p->setOptimistic(false);
    peersUnchokedOptimistic_.remove(p);
    peersUnchoked_.add(p);
  }
}

Awaitable<void> Unchoker::optimisticUnchokePeer(UnchokerPeer* p) {
  if (p->choking()) {
    co_await p->unchoke();
    peersUnchokedOptimistic_.add(p);
    p->setOptimistic(true);
  } else if (!p->optimistic()) {
    p->setOptimistic(true);
    peersUnchoked_.remove(p);
    peersUnchokedOptimistic_.add(p);
  }
}

// The peer may be in either set, so it is removed from both.
Awaitable<void> Unchoker::chokePeer(UnchokerPeer* p) {
  if (p->choking()) co_return;
  co_await p->choke();
  p->setOptimistic(false);
  peersUnchoked_.remove(p);
  peersUnchokedOptimistic_.remove(p);
}

}  // namespace kelvo::detail
