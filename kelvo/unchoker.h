// Who may download from us: every unchoke tick the fastest interested peers get the merit
// places (by how fast they send to us while we download, by how fast we send to them once
// the torrent is complete); every third tick, starting with the first, a few others are
// drawn at random for the optimistic places, which they keep until the next such tick;
// every other interested peer is choked. Between ticks a newly interested peer takes a
// free place at once (fastUnchoke), and so does a new peer that lacks a piece we have, before
// it says it is interested (unchokeNew; a merit place only).
//
// Only the torrent's loop uses an Unchoker; no lock. Peers are held by pointer; the torrent
// calls handleDisconnect before a peer goes away. choke() and unchoke() of a peer queue the
// message to its writer and mark the peer; the unchoker waits for nothing else.
#pragma once

#include <cstdint>

#include "kelvo/async.h"
#include "kelvo/random.h"
#include "kelvo/sliceset.h"

namespace kelvo::detail {

// A peer as the unchoker sees it. Speeds are bytes per second, one-minute averages.
class UnchokerPeer {
 public:
  virtual ~UnchokerPeer() = default;
  virtual Awaitable<void> choke() = 0;  // sends a choke; choking() is true afterwards
  virtual bool choking() const = 0;
  virtual int64_t downloadSpeed() const = 0;
  virtual bool interested() const = 0;
  virtual bool optimistic() const = 0;
  virtual void setOptimistic(bool v) = 0;
  virtual Awaitable<void> unchoke() = 0;  // sends an unchoke; choking() is false afterwards
  virtual int64_t uploadSpeed() const = 0;
};

class Unchoker {
 public:
  // numUnchoked merit places ("UnchokedPeers"), numOptimisticUnchoked optimistic places
  // ("OptimisticUnchokedPeers"); random draws the optimistic peers.
  Unchoker(int numUnchoked, int numOptimisticUnchoked, RandomBelow random = randomBelow);

  // One tick over every connected peer (any order); completed: the torrent has all its
  // wanted data.
  Awaitable<void> tickUnchoke(const std::vector<UnchokerPeer*>& peers, bool completed);
  // The peer has just told us it is interested.
  Awaitable<void> fastUnchoke(UnchokerPeer* p);
  // The peer has just shown that it lacks a piece we have: it takes a free merit place before
  // it says it is interested. Some clients ask for blocks only at their own pulse after an
  // unchoke, so an unchoke that waited for their Interested cost them a pulse.
  Awaitable<void> unchokeNew(UnchokerPeer* p);
  void handleDisconnect(UnchokerPeer* p);

  const SliceSet<UnchokerPeer>& peersUnchoked() const { return peersUnchoked_; }
  const SliceSet<UnchokerPeer>& peersUnchokedOptimistic() const { return peersUnchokedOptimistic_; }
  uint8_t round() const { return round_; }

 private:
  Awaitable<void> unchokePeer(UnchokerPeer* p);
  Awaitable<void> optimisticUnchokePeer(UnchokerPeer* p);
  Awaitable<void> chokePeer(UnchokerPeer* p);

  size_t numUnchoked_;
  size_t numOptimisticUnchoked_;
  RandomBelow random_;
  uint8_t round_ = 0;  // 0, 1 or 2; 0 is an optimistic tick
  SliceSet<UnchokerPeer> peersUnchoked_;
  SliceSet<UnchokerPeer> peersUnchokedOptimistic_;
};

}  // namespace kelvo::detail
