// Inside the visibility: the App's visibility state (App::visibility), which installVisibility
// makes: the kept answers of the picture route, read without a lock, and the collection
// source that the worlds and sessions read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "server/accounts/groups.h"

namespace brindel::server {

// The key of an image answer. The world belongs in it: a viewer's world changes what
// namedScope lets it open, so viewers of one age and kind in different worlds get
// different answers.
struct ArtAnswerKey {
  uint64_t db = 0;
  int age = -1;  // −1: no limit
  bool kids = false;
  int64_t world = 0;  // 0: no world
  int64_t art = 0;
  bool operator==(const ArtAnswerKey&) const = default;
};

// The picture answers, read without a lock: each key has a set of kWays slots (chosen by its
// hash's low bits) and may sit in any of them, so keys whose hashes meet keep their answers
// side by side. A slot's sequence number is odd while a store writes it, so a reader that sees
// it change (or odd) takes the answer as missing. A store goes to the slot its key holds, else
// to a slot of an older generation, else to the slot written longest ago; a kept answer is
// only ever a shortcut. The store that takes the count past the bound forgets every answer (a
// new generation) and restarts the count at 1.
class ArtAnswers {
 public:
  explicit ArtAnswers(size_t bound) : bound_(bound) {}

  std::optional<bool> load(const ArtAnswerKey& k, base::MonoTime now, base::Duration maxAge) const {
    const Slot* set = &slots_[setOf(k)];
    const uint64_t who = whoOf(k), gen = gen_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kWays; ++i) {
      const Slot& s = set[i];
      const uint64_t seq = s.seq.load(std::memory_order_acquire);
      if (seq & 1) continue;
      const uint64_t art = s.art.load(std::memory_order_relaxed), world = s.world.load(std::memory_order_relaxed),
                     sw = s.who.load(std::memory_order_relaxed), sg = s.gen.load(std::memory_order_relaxed);
      const int64_t at = s.at.load(std::memory_order_relaxed);
      const bool ok = s.ok.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (s.seq.load(std::memory_order_relaxed) != seq) continue;
      if (sg != gen || art != static_cast<uint64_t>(k.art) || world != static_cast<uint64_t>(k.world) || sw != who)
        continue;
      if (now - base::MonoTime(base::MonoTime::duration(at)) >= maxAge) return std::nullopt;
      return ok;
    }
    return std::nullopt;
  }

  // The generation an answer about to be computed belongs to: read before the computation,
  // so that an answer computed across a clear is not kept as if computed after it.
  uint64_t generation() const { return gen_.load(std::memory_order_acquire); }

  void store(const ArtAnswerKey& k, bool ok, base::MonoTime at, uint64_t gen) {
    if (gen != gen_.load(std::memory_order_acquire)) return;
    if (stores_.fetch_add(1, std::memory_order_relaxed) + 1 > bound_) {
      gen = gen_.fetch_add(1, std::memory_order_acq_rel) + 1;
      stores_.store(1, std::memory_order_relaxed);
    }
    Slot& s = slots_[setOf(k) + wayFor(k, gen)];
    uint64_t seq = s.seq.load(std::memory_order_relaxed);
    // Another store is writing this slot: this answer is simply not kept.
    if ((seq & 1) || !s.seq.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) return;
    std::atomic_thread_fence(std::memory_order_release);
    s.art.store(static_cast<uint64_t>(k.art), std::memory_order_relaxed);
    s.world.store(static_cast<uint64_t>(k.world), std::memory_order_relaxed);
    s.who.store(whoOf(k), std::memory_order_relaxed);
    s.gen.store(gen, std::memory_order_relaxed);
    s.at.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    s.ok.store(ok, std::memory_order_relaxed);
    s.seq.store(seq + 2, std::memory_order_release);
  }

  void clear() {
    gen_.fetch_add(1, std::memory_order_acq_rel);
    stores_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kSlots = size_t{1} << 15;
  static constexpr size_t kWays = 4;
  struct alignas(64) Slot {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> art{0}, world{0}, who{0}, gen{0};
    std::atomic<int64_t> at{0};
    std::atomic<bool> ok{false};
  };
  // The database, the age and the Kids flag in one word.
  static uint64_t whoOf(const ArtAnswerKey& k) {
    return (k.db << 8) | (static_cast<uint64_t>(k.age + 1) << 1) | (k.kids ? 1 : 0);
  }
  // The first slot of the key's set.
  static size_t setOf(const ArtAnswerKey& k) {
    uint64_t h = static_cast<uint64_t>(k.art) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(k.world) * 0xC2B2AE3D27D4EB4Full ^
                 whoOf(k) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<size_t>(h & (kSlots / kWays - 1)) * kWays;
  }
  // The slot of the set a store of the key takes: the one holding the key, else one of an
  // older generation (or never written), else the one written longest ago.
  size_t wayFor(const ArtAnswerKey& k, uint64_t gen) const {
    const Slot* set = &slots_[setOf(k)];
    const uint64_t who = whoOf(k);
    size_t stale = kWays, oldest = 0;
    int64_t oldestAt = INT64_MAX;
    for (size_t i = 0; i < kWays; ++i) {
      const Slot& s = set[i];
      const uint64_t sg = s.gen.load(std::memory_order_relaxed);
      if (sg == gen && s.art.load(std::memory_order_relaxed) == static_cast<uint64_t>(k.art) &&
          s.world.load(std::memory_order_relaxed) == static_cast<uint64_t>(k.world) &&
          s.who.load(std::memory_order_relaxed) == who)
        return i;
      if (sg != gen && stale == kWays) stale = i;
      if (const int64_t at = s.at.load(std::memory_order_relaxed); at < oldestAt) {
        oldestAt = at;
        oldest = i;
      }
    }
    return stale != kWays ? stale : oldest;
  }

  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
  std::atomic<uint64_t> gen_{1};
  std::atomic<size_t> stores_{0};
  const size_t bound_;
};

// The image answers kept before every one is forgotten.
inline constexpr size_t kImageBound = 20000;

struct VisibilityState {
  ArtAnswers images{kImageBound};
  std::mutex srcMu;
  std::shared_ptr<GroupSource> groups;
};

}  // namespace brindel::server
