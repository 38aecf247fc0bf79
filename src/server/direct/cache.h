// The piece cache: every made piece (init segment or media segment) of files played as they
// are and of their conversions on the fly, held in memory under a string key, least
// recently used first out beyond a byte bound, swept of pieces unused for 180 s, with at most
// one production per key that every request for that key waits on.
//
// Threads: every member may be called from any task. One mutex guards the list, the key
// map, the byte total and the productions; it is the innermost lock (ranked above every
// other, so that taking a ranked lock under it fails at once) and is never held while a
// piece is made. Stored bytes never change, so every hit and waiter shares them uncopied.
//
// Lifetime: productions run on tasks of their own under a context derived from the root
// given at construction (the App's), so a stop ends them; the cache is shared with those
// tasks and outlives the last of them.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lockorder.h"

namespace brindel::server {

constexpr int kPieceCacheRank = 40;  // the piece cache's lock: above every other ranked lock

using PieceBytes = std::shared_ptr<const std::string>;
using PieceProducer = std::function<base::Result<std::string>(const base::Context&)>;

class LiveCache : public std::enable_shared_from_this<LiveCache> {
 public:
  static constexpr int64_t kBound = 536870912;  // 512 MiB
  static constexpr base::Duration kUnused = std::chrono::seconds(180);

  // Starts a production's task, counted by the owner (the App's task group), who waits for it
  // as it closes.
  using Spawn = std::function<void(std::function<void()>)>;

  LiveCache(base::Context root, base::Clock* clock, int64_t bound, Spawn spawn);

  // The cached piece, else the one production of the key (started when none is under way),
  // or the end of the request, whichever comes first: an ended request gets its context's
  // error, and when it was the last waiting the production is cancelled and unregistered.
  base::Result<PieceBytes> livePieceOf(const base::Context& ctx, const std::string& key, PieceProducer producer);
  // Stores a piece made elsewhere, unless a production of that key is under way.
  void livePut(const std::string& key, std::string bytes);
  bool liveHas(const std::string& key) const;
  // A hit: the piece moves to the front and its use time becomes now.
  std::optional<PieceBytes> liveGet(const std::string& key);
  // Drops the pieces not used for more than 180 s.
  void livePiecesSweep();
  // Drops every cached piece whose key begins with one of the prefixes; productions stay.
  void forgetPrefixes(const std::vector<std::string>& prefixes);

  int64_t bytes() const;
  size_t size() const;
  size_t pending() const;
  // The callers waiting for the productions under way: a test sees that a caller joined one.
  size_t waiting() const;

 private:
  struct LivePiece {
    std::string key;
    PieceBytes data;
    base::SysTime used;
  };
  struct LivePending;

  // Inserts and evicts; mu_ is held.
  void liveStore(const std::string& key, PieceBytes bytes);
  void eraseLocked(std::list<LivePiece>::iterator it);

  base::Context root_;
  base::Clock* clock_;
  const int64_t bound_;
  Spawn spawn_;

  mutable base::RankedMutex mu_{kPieceCacheRank, "piece cache lock"};
  std::list<LivePiece> lru_;
  std::unordered_map<std::string, std::list<LivePiece>::iterator> keys_;
  int64_t total_ = 0;
  std::unordered_map<std::string, std::shared_ptr<LivePending>> pending_;
};

}  // namespace brindel::server
